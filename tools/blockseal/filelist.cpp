#include "filelist.h"

#include <cctype>
#include <cerrno>

FileList::~FileList() {
  if (file_ != nullptr) std::fclose(file_);
}

bool FileList::Open(const char* path) {
  file_ = std::fopen(path, "r");
  return file_ != nullptr;
}

FileList::Result FileList::Next(std::string* name) {
  name->clear();
  int c;
  do {
    c = std::getc(file_);
  } while (c != EOF && std::isspace(c));
  bool too_long = false;
  while (c != EOF && !std::isspace(c)) {
    if (name->size() < max_name_) {
      name->push_back(static_cast<char>(c));
    } else {
      too_long = true;
    }
    c = std::getc(file_);
  }
  if (std::ferror(file_)) {
    if (errno == 0) errno = EIO;
    return kError;
  }
  if (too_long) return kTooLong;
  return name->empty() ? kEnd : kName;
}
