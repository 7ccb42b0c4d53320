// Helpers for driving a listener from outside: client sockets (the ports
// and connections come from loopback.h) and the connection processes a
// server has alive.
#ifndef SSLSERVER_TESTS_LISTENERTESTUTIL_H_
#define SSLSERVER_TESTS_LISTENERTESTUTIL_H_

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "loopback.h"

namespace listener_test {

using zan_test::ConnectTcp;
using zan_test::ConnectWhenUp;
using zan_test::FreeTcpPort;

inline bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Everything until the peer closes (or an error).
inline std::string ReadAll(int fd) {
  std::string all;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return all;
    all.append(buffer, static_cast<size_t>(n));
  }
}

inline bool HasIPv6Loopback() {
  int probe = socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(probe);
  return ok;
}

// Number of live (not zombie) and zombie children of `parent`.
struct ChildCount {
  int live = 0;
  int zombies = 0;
  int total() const { return live + zombies; }
};

inline ChildCount ChildrenOf(pid_t parent) {
  ChildCount count;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return count;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != parent) continue;
    if (state == 'Z') {
      ++count.zombies;
    } else {
      ++count.live;
    }
  }
  closedir(dir);
  return count;
}

// Polls `condition` every 20 ms for up to `seconds`.
inline bool WaitFor(const std::function<bool()>& condition, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Runs a server in a forked process. `serve` constructs the server; the
// exception that ends it is sent back through a pipe. SIGUSR1 (handler
// without SA_RESTART) sets stop_requested in that process.
inline volatile sig_atomic_t stop_requested = 0;

class ServerProcess {
 public:
  explicit ServerProcess(const std::function<void()>& serve) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      struct sigaction action {};
      action.sa_handler = [](int) { stop_requested = 1; };
      sigemptyset(&action.sa_mask);
      sigaction(SIGUSR1, &action, nullptr);
      std::string message = "returned";
      try {
        serve();
      } catch (const std::exception& e) {
        message = e.what();
      }
      ssize_t ignored = write(fds[1], message.data(), message.size());
      (void)ignored;
      _exit(3);
    }
    close(fds[1]);
    report_ = fds[0];
  }
  ~ServerProcess() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) close(report_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the server to end (after sending `signal`, unless 0) and
  // returns the message of the exception that ended it.
  std::string WaitForEnd(int signal = 0) {
    if (signal != 0) kill(pid_, signal);
    std::string message = ReadAll(report_);
    waitpid(pid_, nullptr, 0);
    ended_ = true;
    return message;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  bool ended_ = false;
};

}  // namespace listener_test

#endif  // SSLSERVER_TESTS_LISTENERTESTUTIL_H_
