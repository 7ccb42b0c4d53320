// A list file: names separated by white space (spaces, tabs, newlines), read
// one word at a time, each bounded in length.
#pragma once

#include <cstdio>
#include <functional>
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

  size_t max_name() const { return max_name_; }

 private:
  size_t max_name_;
  std::FILE* file_ = nullptr;
};

// What processing one listed file asks of the list loop.
enum list_step {
  LIST_NEXT,  // go on with the next name
  LIST_SKIP,  // print "Skipping." and go on
  LIST_QUIT,  // stop the list; the run ends with status 0
  LIST_FAIL,  // stop the list; the run ends with status 1
};

// Hands every name of `list` to `process` in turn, with the messages of a
// file list of `kind` ("database" or "journal") named `path`: a name longer
// than the list's limit is reported and skipped, a read error ends the run.
// Returns the exit status of the run.
int process_file_list(FileList* list, const char* kind, const char* path,
                      const std::function<list_step(const char* name)>& process);
