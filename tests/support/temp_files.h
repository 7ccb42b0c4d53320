// Temporary directories and whole-file reads and writes for tests. Every
// test that needs scratch files takes them from a TempDir, which removes
// them with itself.
#ifndef ZAN_TESTS_SUPPORT_TEMP_FILES_H_
#define ZAN_TESTS_SUPPORT_TEMP_FILES_H_

#include <string>

namespace zan_test {

// Creates a fresh directory /tmp/PREFIX.XXXXXX (mode 0755, so that programs
// running under other users can reach it) and returns its path; throws on
// failure.
std::string MakeTempDir(const char* prefix);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Writes a whole file (mode 0644); throws on failure.
void WriteFile(const std::string& path, const std::string& content);

// Everything a program could change in directory `dir` (not descending):
// each name with its size, modification time and, for a regular file, its
// bytes (a hash of them above 16 MiB), in name order. Two equal snapshots mean nothing was written,
// created or removed there.
std::string DirectorySnapshot(const std::string& dir);

// A temporary directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace zan_test

#endif  // ZAN_TESTS_SUPPORT_TEMP_FILES_H_
