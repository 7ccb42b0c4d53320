/*
 * Opens client TCP sockets in layers: SocketAddress parses the literal, ConnectTcp makes one
 * attempt, ConnectWhenUp repeats it until a deadline, and WaitForTcpPort keeps only the yes or no.
 * A returned descriptor belongs to the caller, and a failed attempt closes its own.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace zan_test {

int FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot find a free TCP port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

bool SocketAddress(const std::string& host, int port, sockaddr_storage* address,
                   socklen_t* length) {
  *address = {};
  // No IPv4 literal contains a colon, so this alone picks the family.
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    *length = sizeof *a;
    // inet_pton returns 0 for malformed text. The family and port are already filled in by then,
    // so the result counts only when this returns true.
    return inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(address);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  *length = sizeof *a;
  return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

int ConnectTcp(const std::string& host, int port, int flags) {
  sockaddr_storage address;
  socklen_t length;
  if (!SocketAddress(host, port, &address, &length)) return -1;
  int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return -1;
  // A non-blocking connect normally reports EINPROGRESS, which is no failure here.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 &&
      !((flags & SOCK_NONBLOCK) != 0 && errno == EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectWhenUp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ConnectTcp(host, port);
    // The deadline is checked after the attempt, so even a zero timeout tries once.
    if (fd >= 0 || std::chrono::steady_clock::now() >= deadline) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool WaitForTcpPort(int port, std::chrono::milliseconds timeout, const std::string& host) {
  int fd = ConnectWhenUp(host, port, timeout);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace zan_test
