#include "Router.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <optional>

#include "Daemon.h"
#include "SSLConnection.h"
#include "SocketConnection.h"
#include "SystemLog.h"
#include "inline_text.h"
#include "wait_readable.h"

namespace {

const char kUnknownApplication[] = "unknown application\n";

using Clock = std::chrono::steady_clock;

// Waits until `fd` is readable, for at most what is `left`. False when the
// time ran out or the wait failed; a signal does not end the wait.
bool ReadableWithin(int fd, timespec& left) {
  for (;;) {
    const int ready = WaitReadable(fd, left);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
}

// Reads the token from a plain socket (see Router.h). Empty when nothing
// came within `timeout_ms`.
std::optional<std::string> ReadToken(int fd, int timeout_ms) {
  timespec left = MillisecondsLeft(timeout_ms);
  if (!ReadableWithin(fd, left)) return std::nullopt;
  char token[Token::kTokenLength];
  ssize_t got = read(fd, token, sizeof token);
  if (got < 0) return Router::kBadToken;
  size_t have = static_cast<size_t>(got);
  timespec completion = MillisecondsLeft(Router::kTokenCompletionMs);
  while (have > 0 && have < sizeof token && ReadableWithin(fd, completion)) {
    ssize_t more = read(fd, token + have, sizeof token - have);
    if (more <= 0) break;
    have += static_cast<size_t>(more);
  }
  return std::string(token, have);
}

// Prints the reason of a failed SSL_read on standard output.
void PrintReadError(SSL* ssl, int result) {
  std::printf("errcode:%d\n", SSL_get_error(ssl, result));
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    std::printf("code:%ld, %s\n", static_cast<long>(code), text);
  }
  std::fflush(stdout);
}

// Keeps a descriptor non-blocking for its own lifetime.
class NonBlocking {
 public:
  explicit NonBlocking(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
    if (flags_ >= 0) fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlocking() {
    if (flags_ >= 0) fcntl(fd_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  int fd_;
  int flags_;
};

// One SSL_read that gives up at `deadline`: a record that arrives a byte at
// a time cannot hold the connection longer. Returns SSL_read's result, or
// nothing when the time ran out.
std::optional<int> ReadBefore(SSL* ssl, char* buffer, int size, Clock::time_point deadline) {
  const int fd = SSL_get_fd(ssl);
  NonBlocking nonBlocking(fd);
  for (;;) {
    int got = SSL_read(ssl, buffer, size);
    if (got > 0) return got;
    const int error = SSL_get_error(ssl, got);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return got;
    ERR_clear_error();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return got;
  }
}

// Reads the token from a TLS connection (see Router.h). Empty when the
// whole first read did not complete before `deadline`.
std::optional<std::string> ReadToken(SSL* ssl, Clock::time_point deadline) {
  char token[Token::kTokenLength];
  std::optional<int> first = ReadBefore(ssl, token, sizeof token, deadline);
  if (!first) return std::nullopt;
  int got = *first;
  if (got < 0) {
    PrintReadError(ssl, got);
    return Router::kBadToken;
  }
  size_t have = static_cast<size_t>(got);
  const Clock::time_point completion =
      std::min(deadline, Clock::now() + std::chrono::milliseconds(Router::kTokenCompletionMs));
  while (have > 0 && have < sizeof token) {
    std::optional<int> more =
        ReadBefore(ssl, token + have, static_cast<int>(sizeof token - have), completion);
    if (!more || *more <= 0) {
      ERR_clear_error();
      break;
    }
    have += static_cast<size_t>(*more);
  }
  return std::string(token, have);
}

}  // namespace

template <typename Reject, typename ServeFn>
void Router::Dispatch(const std::string& token, Reject reject, ServeFn serve) {
  const std::string shown = Printable(token);
  // A token shown takes at most 48 characters: its lines fit on the stack.
  InlineText<128> line;
  line.append("Serving application: ").append(shown);
  LogMessage(line, Info);
  Application* application = directory_->Lookup(token);
  if (application == nullptr) {
    reject();
    return;
  }
  try {
    serve(application);
  } catch (const std::exception& e) {
    LogMessage("Exception caught serving application " + shown + ": " + Printable(e.what()), Error);
  } catch (...) {
    LogMessage("Unknown Exception caught serving application " + shown, Error);
  }
  line.assign("Completed serving application: ").append(shown);
  LogMessage(line, Info);
}

void Router::LogTokenTimeout() const {
  LogMessage(
      "No application token within " + std::to_string(requestTimeoutMs_) + " ms; connection closed",
      Notice);
}

void Router::HandshakeTimedOut() {
  LogMessage("TLS handshake not completed within " + std::to_string(requestTimeoutMs_) +
                 " ms; connection closed",
             Notice);
}

void Router::Connected(int socket) {
  LogSession log_session;  // the connection's records share one log socket
  std::optional<std::string> token = ReadToken(socket, static_cast<int>(requestTimeoutMs_));
  if (!token) {
    LogTokenTimeout();
    return;
  }
  Dispatch(
      *token,
      [socket] { send(socket, kUnknownApplication, sizeof kUnknownApplication - 1, MSG_NOSIGNAL); },
      [socket](Application* application) {
        SocketConnection connection(socket);
        application->Serve(&connection);
      });
}

void Router::Connected(ssl_st* ssl) {
  LogSession log_session;  // the connection's records share one log socket
  std::optional<std::string> token =
      ReadToken(ssl, Clock::now() + std::chrono::milliseconds(requestTimeoutMs_));
  if (!token) {
    LogTokenTimeout();
    return;
  }
  Dispatch(
      *token,
      [ssl] {
        SSL_write(ssl, kUnknownApplication, sizeof kUnknownApplication - 1);
        ERR_clear_error();
      },
      [ssl](Application* application) {
        SSLConnection connection(ssl);
        application->Serve(&connection);
      });
}

void Router::Interrupt() {
  Daemon::CheckForTermination();
  // Called on every pass of the listener, before it forks: connection
  // processes then start with the local time for their log records worked
  // out.
  systemlog::KeepClockFresh();
}
