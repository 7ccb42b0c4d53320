/*
 * Launches the agent with a private configuration and follows its processes through the status
 * file and the process table. The constructor writes the configuration, builds the environment and
 * starts the process tree. WaitForSupervisor polls the status file and remembers the pid it finds,
 * which Terminate then uses as its default target. The destructor kills the tree before it removes
 * the shared-memory names.
 */
#include "agent_runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zan_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string AgentBinary() {
#ifdef ZAN_AGENT_BINARY
  return ZAN_AGENT_BINARY;
#else
  throw std::runtime_error("zanagent is not part of this build");
#endif
}

namespace {

// The value the agent will see for mirroring.enabled: the last line that
// sets it wins, and it is on by default.
bool MirroringEnabled(const std::string& config) {
  bool enabled = true;
  std::istringstream in(config);
  std::string line;
  const std::string key = "mirroring.enabled=";
  while (std::getline(in, line)) {
    // Only the exact text "true" turns it on: "mirroring.enabled=1" counts as off.
    if (line.rfind(key, 0) == 0) enabled = line.substr(key.size()) == "true";
  }
  return enabled;
}

}  // namespace

AgentRun::AgentRun(AgentOptions options) {
  mirroring_ = MirroringEnabled(options.config);
  // The console file stays in the private directory unless the test names
  // one itself (a later line wins).
  WriteFile(config_path(), "console_file=" + console_path() + "\n" + options.config);
  SpawnOptions spawn;
  spawn.argv.push_back(AgentBinary());
  spawn.argv.insert(spawn.argv.end(), options.args.begin(), options.args.end());
  spawn.env["ZAN_AGENT_CONFIG_FILE"] = config_path();
  if (options.set_status_env) {
    spawn.env["ZAN_AGENT_STATUS_FILE"] = status_path();
  } else {
    spawn.unset_env.push_back("ZAN_AGENT_STATUS_FILE");
  }
  // Applied last, so a test's own values replace the paths set above.
  for (const auto& [k, v] : options.env) spawn.env[k] = v;
  if (options.syslog != nullptr) spawn.devlog = options.syslog->socket_path();
  spawn.user = options.user;
  tree_ = std::make_unique<ProcessTree>(spawn);
}

AgentRun::~AgentRun() {
  // Must come before the unlinking, so that no running agent is still using the names.
  tree_->Kill();
  if (mirroring_) {
    shm_unlink("/AState");
    shm_unlink("/ZANAgentASLock");
  }
}

std::map<std::string, std::string> AgentRun::Status() const {
  std::map<std::string, std::string> status;
  std::istringstream in(ReadFile(status_path()));
  std::string line;
  while (std::getline(in, line)) {
    std::string::size_type eq = line.find('=');
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; a repeated key keeps its
    // last value.
    if (eq != std::string::npos) status[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return status;
}

std::optional<pid_t> AgentRun::WaitForSupervisor(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto status = Status();
    auto it = status.find("pid");
    if (it != status.end()) {
      // Text that is not a number gives 0, which Terminate treats as no known supervisor.
      supervisor_ = static_cast<pid_t>(std::atol(it->second.c_str()));
      return supervisor_;
    }
    // Checked after the look-up, so even a zero timeout makes one attempt.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

std::optional<pid_t> AgentRun::WaitForWorker(pid_t supervisor, milliseconds timeout,
                                             pid_t previous) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    for (pid_t child : ChildrenOf(supervisor)) {
      // A worker that has ended but is not yet reaped is still listed as a child, in state Z, and
      // is passed over. Giving the old worker's pid as `previous` waits for its replacement.
      if (child != previous && ProcStatusField(child, "State").rfind("Z", 0) != 0) return child;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

std::optional<int> AgentRun::Terminate(milliseconds timeout, pid_t target) {
  // Without an earlier successful WaitForSupervisor the signal goes to the launched process.
  if (target < 0) target = supervisor_ > 0 ? supervisor_ : pid();
  kill(target, SIGTERM);
  return tree_->WaitForExit(target, timeout);
}

}  // namespace zan_test
