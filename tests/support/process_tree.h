// Running a program under test as a user would, with every process it
// leaves behind reaped.
//
// A ProcessTree starts the program through the zan_spawn helper, which
// becomes a child subreaper: a daemon that detaches and all the processes it
// forks stay in the helper's subtree, and the helper reports the exit status
// of each of them. Destroying the tree (or Kill()) ends every process that is
// still running and reaps the helper; nothing is left behind even when a
// test fails half-way.
//
// Standard output and error of the program go to files in a private
// temporary directory (read them with Stdout()/Stderr()); standard input is
// /dev/null.
//
// Typical use:
//   ProcessTree tree({.argv = {AgentBinary(), "-v"}});
//   auto status = tree.WaitForExit(5s);
//   ASSERT_TRUE(status && WIFEXITED(*status));
#ifndef ZAN_TESTS_SUPPORT_PROCESS_TREE_H_
#define ZAN_TESTS_SUPPORT_PROCESS_TREE_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "temp_files.h"

namespace zan_test {

struct SpawnOptions {
  // argv[0] is the path of the program.
  std::vector<std::string> argv = {};
  // Variables set (or replaced) in the test's own environment.
  std::map<std::string, std::string> env = {};
  // Variables removed from the environment.
  std::vector<std::string> unset_env = {};
  // When not empty: the path of a capture socket (SyslogCapture); the tree
  // then runs in a private mount namespace whose /dev/log leads to it.
  std::string devlog = {};
  // When set: the program runs with this user id and group id, without
  // supplementary groups.
  std::optional<std::pair<uid_t, gid_t>> user = {};
};

class ProcessTree {
 public:
  // Starts the program. Throws std::runtime_error when it cannot.
  explicit ProcessTree(const SpawnOptions& options);
  ~ProcessTree();
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // Pid of the program itself (the helper's first child).
  pid_t pid() const { return pid_; }

  // Waits until process `pid` of the tree has ended and returns its raw wait
  // status, or nothing after `timeout`.
  std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds timeout);
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout) {
    return WaitForExit(pid_, timeout);
  }

  // True when process `pid` of the tree has been reaped.
  bool HasExited(pid_t pid);

  // Processes of the tree reaped so far, with their raw wait status.
  std::map<pid_t, int> Exited();

  // Processes of the tree that still exist (zombies included), helper
  // excluded.
  std::vector<pid_t> Running() const;

  // Waits until every process of the tree has ended by itself; true when
  // that happened within `timeout`.
  bool WaitForEmpty(std::chrono::milliseconds timeout);

  // Kills every process of the tree (SIGKILL) and reaps the helper.
  void Kill();

  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& dir() const { return dir_; }

 private:
  // Reads the helper's reports; waits up to `timeout` for the first one.
  void Poll(std::chrono::milliseconds timeout);

  std::string dir_;
  pid_t helper_ = -1;
  pid_t pid_ = -1;
  int report_ = -1;
  std::string pending_;
  std::map<pid_t, int> exited_;
  bool done_ = false;
  std::string error_;
};

// Direct children of `pid`, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid);

// One field of /proc/PID/status ("Uid", "Gid", "Groups", ...), without the
// name and with tabs turned into single blanks; empty when missing.
std::string ProcStatusField(pid_t pid, const std::string& field);

// True while /proc/PID exists (zombies included).
bool ProcessExists(pid_t pid);

}  // namespace zan_test

#endif  // ZAN_TESTS_SUPPORT_PROCESS_TREE_H_
