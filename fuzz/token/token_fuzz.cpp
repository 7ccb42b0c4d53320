// Fuzz target: the router's token read on a plain connection. The input is
// everything the client sends before it closes its side. The application
// registered for the token must be chosen exactly when the first 12 bytes
// are its token, and must then find every byte after them; any other token
// is answered with the refusal and nothing else. Every record the router
// logs about the connection is printable text, whatever the client sent.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ApplicationMap.h"
#include "Connection.h"
#include "Router.h"
#include "SystemLog.h"

namespace {

constexpr char kToken[] = "ZAN1FUZZAPPL";

class RecordingApplication : public Application {
 public:
  void Serve(Connection* connection) override {
    ++served;
    try {
      for (;;) rest += connection->ReadString();
    } catch (const std::exception&) {
      // The client has closed its side: everything has been read.
    }
  }
  int served = 0;
  std::string rest;
};

// The router's records are taken here instead of going to the system log:
// connecting to it and copying each record to standard error for every
// input cost more than the routing itself. Each record is checked instead:
// a client's bytes must neither break one into lines nor hide in it.
void CheckRecord(std::string_view record) {
  for (const char c : record) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) std::abort();
  }
}

// Log lines go to CheckRecord and a console file; the console file is the
// null device here.
void QuietConsole() {
  static const bool done = [] {
    char path[] = "/tmp/token_fuzz_config_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::abort();
    const char line[] = "console_file=/dev/null\n";
    if (write(fd, line, sizeof line - 1) != sizeof line - 1) std::abort();
    close(fd);
    setenv("ZAN_AGENT_CONFIG_FILE", path, 1);
    systemlog::DivertRecordsForTest(CheckRecord);
    return true;
  }();
  (void)done;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Enough to stay inside one socket buffer, so the whole input is queued
  // before the router reads.
  if (size > 8192) return 0;
  QuietConsole();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  if (size > 0 && write(fds[0], data, size) != static_cast<ssize_t>(size)) std::abort();
  shutdown(fds[0], SHUT_WR);

  // One router for every input, as the agent has one per worker.
  static RecordingApplication application;
  static ApplicationMap* map = [] {
    auto* registered = new ApplicationMap;
    registered->Register(kToken, &application);
    return registered;
  }();
  static Router* router = new Router(map, 1000);
  application.served = 0;
  application.rest.clear();
  router->Connected(fds[1]);
  shutdown(fds[1], SHUT_WR);
  const std::string answer = ReadAll(fds[0]);
  close(fds[0]);
  close(fds[1]);

  const bool selected = size >= 12 && std::memcmp(data, kToken, 12) == 0;
  if (application.served != (selected ? 1 : 0)) std::abort();
  if (selected) {
    if (application.rest != std::string(reinterpret_cast<const char*>(data) + 12, size - 12))
      std::abort();
    if (!answer.empty()) std::abort();
  } else if (answer != "unknown application\n") {
    std::abort();
  }
  return 0;
}
