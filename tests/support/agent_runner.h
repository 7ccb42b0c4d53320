// Running the real zanagent for whole-program tests.
//
// An AgentRun writes the configuration text into a private temporary
// directory, points ZAN_AGENT_CONFIG_FILE and ZAN_AGENT_STATUS_FILE there,
// starts the agent in a ProcessTree and, on destruction, ends and reaps
// every process the agent started. The console file defaults to the same
// directory (a console_file line in the configuration text overrides it).
//
// Typical use (console mode, system log captured):
//   SyslogCapture log;
//   int port = FreeTcpPort();
//   AgentRun agent({.config = "application_server.port=" + std::to_string(port) +
//                             "\nmirroring.enabled=false\n",
//                   .syslog = &log});
//   ASSERT_TRUE(WaitForTcpPort(port, 10s));
//   ... talk to the agent ...
//   agent.Stop();   // or let the destructor do it
//
// A run whose configuration leaves mirroring.enabled at "true" (the
// default) uses the arbiter's fixed objects /AState and /ZANAgentASLock:
// such tests take the CTest resource lock zan_shm, and the destructor
// removes both objects after the agent has ended.
//
// Daemon mode: pass .args = {} (no argument). The launched process exits 0
// at once; WaitForSupervisor() returns the detached supervising process
// (the pid the status file names), and Terminate() sends it SIGTERM and
// returns its exit status. Tests need root for daemon mode and for the log
// capture (a mount namespace).
#ifndef ZAN_TESTS_SUPPORT_AGENT_RUNNER_H_
#define ZAN_TESTS_SUPPORT_AGENT_RUNNER_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loopback.h"
#include "process_tree.h"
#include "syslog_capture.h"

namespace zan_test {

// Path of the zanagent program built in this tree.
std::string AgentBinary();

struct AgentOptions {
  // Text of the configuration file.
  std::string config = {};
  // Arguments after the program name: {"-c"} console mode, {} daemon mode,
  // {"-u"} user mode, {"-v"} version.
  std::vector<std::string> args = {"-c"};
  // When set, the agent's system log goes to this capture.
  SyslogCapture* syslog = nullptr;
  // When set, the agent is launched with this user and group id.
  std::optional<std::pair<uid_t, gid_t>> user = {};
  // Extra environment (overrides the defaults set by AgentRun).
  std::map<std::string, std::string> env = {};
  // When false, ZAN_AGENT_STATUS_FILE is left unset.
  bool set_status_env = true;
};

class AgentRun {
 public:
  explicit AgentRun(AgentOptions options);
  ~AgentRun();
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  const std::string& dir() const { return dir_.path(); }
  std::string config_path() const { return dir_ / "zanagent.conf"; }
  std::string status_path() const { return dir_ / "zanagent.status"; }
  std::string console_path() const { return dir_ / "console.log"; }

  ProcessTree& tree() { return *tree_; }
  // The launched process.
  pid_t pid() const { return tree_->pid(); }

  // The status file as key -> value (lines without '=' are skipped).
  std::map<std::string, std::string> Status() const;

  // The supervising process: the pid the status file names once the
  // supervisor has taken ownership of it.
  std::optional<pid_t> WaitForSupervisor(std::chrono::milliseconds timeout);

  // A running child of `supervisor` other than `previous`: the worker.
  std::optional<pid_t> WaitForWorker(pid_t supervisor, std::chrono::milliseconds timeout,
                                     pid_t previous = -1);

  // SIGTERM to `target` (default: the supervisor, or the launched process
  // when no supervisor is known); returns its raw exit status.
  std::optional<int> Terminate(std::chrono::milliseconds timeout, pid_t target = -1);

  // Ends every process of the agent at once (SIGKILL) and reaps them.
  void Stop() { tree_->Kill(); }

 private:
  TempDir dir_;
  // The configuration leaves the arbiter on, so the run may leave its named
  // shared-memory objects behind; the destructor removes them.
  bool mirroring_ = true;
  pid_t supervisor_ = -1;
  std::unique_ptr<ProcessTree> tree_;
};

}  // namespace zan_test

#endif  // ZAN_TESTS_SUPPORT_AGENT_RUNNER_H_
