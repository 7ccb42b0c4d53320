/*
 * Runs a program as a child whose standard streams are files in a temporary directory, and hands
 * back its exit status and both outputs as strings. The input is written in full before the fork
 * and the outputs are read only after the child has been reaped, so neither side can stall on a
 * full pipe. A separate helper strips the banner, leaving the text that tests compare.
 */
#include "blockseal_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace blockseal_test {

std::string BlocksealPath() { return BLOCKSEAL_BINARY; }

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

RunResult RunBlockseal(const std::vector<std::string>& args, const std::string& input,
                       const std::string& program) {
  TempDir io;
  std::string in_path = (io / "stdin"), out_path = (io / "stdout"), err_path = (io / "stderr");
  WriteFile(in_path, input);
  std::vector<std::string> argv_s = {program.empty() ? BlocksealPath() : program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers refer into the strings of argv_s, which must not be changed or resized before
  // execv.
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 means the streams could not be opened, 127 below that execv failed.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // No controlling terminal: prompts read from the file above.
    setsid();
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Wait for the program to end (its descriptor becomes readable), at most
  // 60 seconds.
  int wstatus = 0;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, 60 * 1000);
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
    // A timeout shows up in the result as status 137, 128 + SIGKILL's 9.
    if (ready == 0) kill(pid, SIGKILL);
  }
  waitpid(pid, &wstatus, 0);
  RunResult result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

bool SplitBanner(const std::string& out, std::string* rest) {
  static const std::string kLine =
      "\nStand-alone encryption utility for Quarn databases and journal files\n\n";
  if (out.size() < 2 || out[0] != '\n') return false;
  size_t end = out.find('\n', 1);
  // The description may be any text but not empty: in "\nX\n..." end is 2, while "\n\n..." gives 1
  // and is refused. kLine begins with the newline found here, so the comparison starts at end
  // itself.
  if (end == std::string::npos || end == 1) return false;
  if (out.compare(end, kLine.size(), kLine) != 0) return false;
  *rest = out.substr(end + kLine.size());
  return true;
}

}  // namespace blockseal_test
