// Running the blockseal program in tests, with its files in a private
// temporary directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "process_tree.h"

namespace blockseal_test {

// Temporary directories and whole-file I/O come from the shared test helpers.
using zan_test::ReadFile;
using zan_test::TempDir;
using zan_test::WriteFile;

// Path of the blockseal program under test.
std::string BlocksealPath();

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs blockseal (or `program`, a test build of it) with `args`, standard
// input read from `input`, and returns what it printed. Kills it after 60
// seconds.
RunResult RunBlockseal(const std::vector<std::string>& args, const std::string& input = "",
                       const std::string& program = "");

bool FileExists(const std::string& path);

// Checks that `out` starts with the banner (an empty line, the one-line
// build description, the program's title line and an empty line) and
// returns what follows it in *rest.
bool SplitBanner(const std::string& out, std::string* rest);

}  // namespace blockseal_test
