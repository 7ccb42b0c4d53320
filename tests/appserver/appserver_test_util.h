// Client side of the application server tests: plain TCP exchanges with
// the running agent, and its configuration.
#ifndef ZAN_TESTS_APPSERVER_APPSERVER_TEST_UTIL_H_
#define ZAN_TESTS_APPSERVER_APPSERVER_TEST_UTIL_H_

#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "ListenerTestUtil.h"
#include "agent_runner.h"

namespace appserver_test {

using namespace std::chrono_literals;

// Priorities of the router's and the server's log lines.
constexpr int kInfo = LOG_DAEMON | LOG_INFO;
constexpr int kNotice = LOG_DAEMON | LOG_NOTICE;
constexpr int kError = LOG_DAEMON | LOG_ERR;

constexpr char kUnknown[] = "unknown application\n";

// The status reply: items "Version" and the agent's version, 29 bytes.
inline std::string StatusReply() {
  return std::string("\x01\x02\x02\x00\x07\x00Version\x0e\x00", 15) + "2015.2.5.953.1";
}

// Configuration of an agent on 127.0.0.1:`port` in console mode, without
// shared memory unless `extra` turns mirroring back on.
inline std::string Config(int port, const std::string& extra) {
  return "application_server.interface_address=127.0.0.1\napplication_server.port=" +
         std::to_string(port) + "\nmirroring.enabled=false\n" + extra;
}

// A client connection to the agent; reads give up after 10 s so that a
// failing test cannot hang.
class Client {
 public:
  explicit Client(int port) : fd_(listener_test::ConnectWhenUp("127.0.0.1", port)) {
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(const std::string& bytes) { return listener_test::SendAll(fd_, bytes); }
  void EndSending() { shutdown(fd_, SHUT_WR); }
  // Reads exactly `n` bytes (fewer when the agent closes first).
  std::string Read(size_t n) {
    std::string got;
    char buffer[4096];
    while (got.size() < n) {
      ssize_t r = read(fd_, buffer, std::min(sizeof buffer, n - got.size()));
      if (r <= 0) break;
      got.append(buffer, static_cast<size_t>(r));
    }
    return got;
  }
  // Everything until the agent closes the connection.
  std::string ReadToEnd() { return listener_test::ReadAll(fd_); }
  void Close() {
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Sends `bytes`, ends sending and returns everything the agent answers.
inline std::string Exchange(int port, const std::string& bytes) {
  Client client(port);
  client.Send(bytes);
  client.EndSending();
  return client.ReadToEnd();
}

}  // namespace appserver_test

#endif  // ZAN_TESTS_APPSERVER_APPSERVER_TEST_UTIL_H_
