/*
 * Splits a text file into white-space separated words and hands each accepted one to a callback
 * that decides whether the run goes on. Open must succeed before the first Next, which reads the
 * stream without checking it. The loop turns reading results and callback answers into messages
 * and an exit status.
 */
#include "filelist.h"

#include <cctype>
#include <cerrno>
#include <cstring>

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
    // With a limit of 3, "abcde" leaves "abc" in the name while d and e are read and dropped, so
    // the next call starts at a fresh word.
    if (name->size() < max_name_) {
      name->push_back(static_cast<char>(c));
    } else {
      too_long = true;
    }
    c = std::getc(file_);
  }
  // Tested before the word is returned: getc gives EOF for a read error too, and a cut-off name
  // would pass as whole.
  if (std::ferror(file_)) {
    if (errno == 0) errno = EIO;
    return kError;
  }
  if (too_long) return kTooLong;
  return name->empty() ? kEnd : kName;
}

int process_file_list(FileList* list, const char* kind, const char* path,
                      const std::function<list_step(const char* name)>& process) {
  const char capital = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
  std::string name;
  for (;;) {
    FileList::Result next = list->Next(&name);
    if (next == FileList::kEnd) break;
    if (next == FileList::kError) {
      std::fprintf(stderr, "Error reading %s file list %s: %s\n", kind, path, std::strerror(errno));
      return 1;
    }
    if (next == FileList::kTooLong) {
      std::fprintf(stderr, "%c%s file name in list %s is longer than %zu characters: %s...\n",
                   capital, kind + 1, path, list->max_name(), name.c_str());
      std::fprintf(stderr, "Skipping.\n");
      continue;
    }
    std::printf("\nProcessing %s file %s.\n", kind, name.c_str());
    std::fflush(stdout);
    switch (process(name.c_str())) {
      case LIST_NEXT:
        break;
      case LIST_SKIP:
        std::fprintf(stderr, "Skipping.\n");
        break;
      case LIST_QUIT:
        // Leaves without the closing "Done reading" line.
        return 0;
      case LIST_FAIL:
        return 1;
    }
  }
  std::printf("\nDone reading %s file list %s.\n", kind, path);
  return 0;
}
