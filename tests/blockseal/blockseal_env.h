// Running the blockseal program in tests, with its files in a private
// temporary directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace blockseal_test {

// Path of the blockseal program under test.
std::string BlocksealPath();

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs blockseal with `args`, standard input read from `input`, and returns
// what it printed. Kills it after 60 seconds.
RunResult RunBlockseal(const std::vector<std::string>& args, const std::string& input = "");

// A private temporary directory, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// Checks that `out` starts with the banner (an empty line, the one-line
// build description, the program's title line and an empty line) and
// returns what follows it in *rest.
bool SplitBanner(const std::string& out, std::string* rest);

}  // namespace blockseal_test
