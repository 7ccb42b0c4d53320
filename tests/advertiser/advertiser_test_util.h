// Helpers of the advertiser's whole-program tests: catalogs of instances and
// the configuration that turns the advertiser on.
#ifndef ZAN_TESTS_ADVERTISER_ADVERTISER_TEST_UTIL_H_
#define ZAN_TESTS_ADVERTISER_ADVERTISER_TEST_UTIL_H_

#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "agent_runner.h"

namespace zan_test {

using namespace std::chrono_literals;

// The agent on its own port, without shared memory, advertising every
// `refresh_ms` milliseconds (left out when empty).
inline std::string AdvertiserConfig(int port, const std::string& refresh_ms,
                                    const std::string& extra = "") {
  std::string config = "application_server.port=" + std::to_string(port) +
                       "\napplication_server.interface_address=127.0.0.1"
                       "\nmirroring.enabled=false\nadvertiser.enabled=true\n";
  if (!refresh_ms.empty()) config += "advertiser.refresh_ms=" + refresh_ms + "\n";
  return config + extra;
}

// A catalog of the runtime stand-in that every account may read (the
// daemon advertises after its privilege drop). Replace() swaps the file in
// one step, so the runtime never reads half of it.
class Catalog {
 public:
  explicit Catalog(const std::string& text) {
    chmod(dir_.path().c_str(), 0755);
    Replace(text);
  }
  std::string path() const { return dir_ / "catalog"; }
  void Replace(const std::string& text) {
    WriteFile(dir_ / "catalog.new", text);
    std::rename((dir_ / "catalog.new").c_str(), path().c_str());
  }

 private:
  TempDir dir_;
};

// One [instance] section per name, with the given port.
inline std::string Instance(const std::string& name, const std::string& port) {
  return "[instance]\nname = " + name + "\nport = " + port + "\n";
}

inline int ExitCode(std::optional<int> status) {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace zan_test

#endif  // ZAN_TESTS_ADVERTISER_ADVERTISER_TEST_UTIL_H_
