// Small helpers shared by the whole-program tests of the process core.
#ifndef ZAN_TESTS_AGENT_CORE_AGENT_TEST_UTIL_H_
#define ZAN_TESTS_AGENT_CORE_AGENT_TEST_UTIL_H_

#include <sys/wait.h>
#include <syslog.h>

#include <chrono>
#include <optional>
#include <string>

#include "agent_runner.h"

namespace zan_test {

using namespace std::chrono_literals;

// Priority of the supervising parent's messages.
constexpr int kCritical = LOG_DAEMON | LOG_CRIT;

// A configuration for tests that are not about mirroring: a port of its
// own, no shared memory, and `extra` appended.
inline std::string TestConfig(int port, const std::string& extra = "") {
  return "application_server.port=" + std::to_string(port) +
         "\napplication_server.interface_address=127.0.0.1\nmirroring.enabled=false\n" + extra;
}

// The exit code of a raw wait status, or -1 when it did not exit normally.
inline int ExitCode(std::optional<int> status) {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace zan_test

#endif  // ZAN_TESTS_AGENT_CORE_AGENT_TEST_UTIL_H_
