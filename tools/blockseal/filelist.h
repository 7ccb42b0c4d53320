// A list file: names separated by white space (spaces, tabs, newlines), read
// one word at a time, each bounded in length.
#pragma once

#include <cstdio>
#include <string>

class FileList {
 public:
  enum Result {
    kName,     // *name holds the next name
    kEnd,      // no name left
    kTooLong,  // the next word exceeds the limit; it has been consumed
    kError,    // the list could not be read; errno tells why
  };

  // `max_name` is the longest name accepted, in bytes.
  explicit FileList(size_t max_name) : max_name_(max_name) {}
  ~FileList();
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;

  // Opens the list for reading. Returns false with errno set on failure.
  bool Open(const char* path);

  // Reads the next word. On kTooLong, *name holds its first max_name bytes.
  Result Next(std::string* name);

 private:
  size_t max_name_;
  std::FILE* file_ = nullptr;
};
