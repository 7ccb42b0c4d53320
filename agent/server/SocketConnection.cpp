/*
 * Carries string and raw I/O over a borrowed socket descriptor. String calls block in a single
 * system call, while raw calls first pass through WaitFor, which polls against a deadline. Both
 * kinds loop on interrupted calls and rerun the termination check on each pass, so a signal either
 * ends the operation with an exception or lets it carry on.
 */
#include "SocketConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "Daemon.h"
#include "Exception.h"

namespace {

const char kUnsupported[] = "Client authentication on SocketConnections is unsupported.";

}  // namespace

int SocketConnection::WriteString(const std::string& text) {
  for (;;) {
    Daemon::CheckForTermination();
    size_t size = text.size() > INT_MAX ? INT_MAX : text.size();
    ssize_t written = send(socket_, text.data(), size, MSG_NOSIGNAL);
    if (written >= 0) return static_cast<int>(written);
    // A signal that is not the termination request does not fail the write.
    if (errno != EINTR) throw ExceptionFrom<SocketConnection>("Couldn't write string.");
  }
}

std::string SocketConnection::ReadString() {
  char buffer[kReadStringMax];
  for (;;) {
    Daemon::CheckForTermination();
    ssize_t got = read(socket_, buffer, sizeof buffer);
    if (got > 0) return std::string(buffer, static_cast<size_t>(got));
    // Zero is tested before errno because an end of stream leaves errno unset; a stale EINTR there
    // would make the loop spin.
    if (got == 0 || errno != EINTR) throw ExceptionFrom<SocketConnection>("Couldn't read string.");
  }
}

void SocketConnection::AuthenticateClient() { throw ExceptionFrom<SocketConnection>(kUnsupported); }

std::string SocketConnection::GetClientName() {
  throw ExceptionFrom<SocketConnection>(kUnsupported);
}

bool SocketConnection::WaitFor(short events, unsigned long timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // A fixed deadline keeps repeated signals from stretching the wait: with 300 ms asked and a
  // signal after 120 ms, the next poll gets at most 180.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  unsigned long remaining = timeoutMs;
  for (;;) {
    Daemon::CheckForTermination();
    pollfd p{socket_, events, 0};
    int ready = poll(&p, 1, remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A poll that returns 0 with time left was shortened by the INT_MAX clamp, so the loop goes
    // round again.
    if (ready == 0 && left.count() <= 0) return false;
    remaining = left.count() > 0 ? static_cast<unsigned long>(left.count()) : 0;
  }
}

int SocketConnection::Read(char* buffer, unsigned long size, unsigned long timeoutMs) {
  if (!WaitFor(POLLIN, timeoutMs)) return 0;
  return static_cast<int>(read(socket_, buffer, size > INT_MAX ? INT_MAX : size));
}

int SocketConnection::Write(const char* data, unsigned long size, unsigned long timeoutMs) {
  if (!WaitFor(POLLOUT, timeoutMs)) return 0;
  return static_cast<int>(send(socket_, data, size > INT_MAX ? INT_MAX : size, MSG_NOSIGNAL));
}
