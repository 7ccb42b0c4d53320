#include "Router.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>

#include "Daemon.h"
#include "SSLConnection.h"
#include "SocketConnection.h"

namespace {

const char kUnknownApplication[] = "unknown application\n";

using Clock = std::chrono::steady_clock;

// Waits until `fd` is readable or `deadline` has passed.
bool ReadableBefore(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Reads the token from a plain socket (see Router.h).
std::string ReadToken(int fd) {
  char token[Token::kTokenLength];
  ssize_t got = read(fd, token, sizeof token);
  if (got < 0) return Router::kBadToken;
  size_t have = static_cast<size_t>(got);
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(Router::kTokenCompletionMs);
  while (have > 0 && have < sizeof token && ReadableBefore(fd, deadline)) {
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

// Reads the token from a TLS connection (see Router.h).
std::string ReadToken(SSL* ssl) {
  char token[Token::kTokenLength];
  int got = SSL_read(ssl, token, sizeof token);
  if (got < 0) {
    PrintReadError(ssl, got);
    return Router::kBadToken;
  }
  size_t have = static_cast<size_t>(got);
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(Router::kTokenCompletionMs);
  while (have > 0 && have < sizeof token &&
         (SSL_pending(ssl) > 0 || ReadableBefore(SSL_get_fd(ssl), deadline))) {
    int more = SSL_read(ssl, token + have, static_cast<int>(sizeof token - have));
    if (more <= 0) {
      ERR_clear_error();
      break;
    }
    have += static_cast<size_t>(more);
  }
  return std::string(token, have);
}

}  // namespace

template <typename Reject, typename ServeFn>
void Router::Dispatch(const std::string& token, Reject reject, ServeFn serve) {
  LogMessage("Serving application: " + token, Info);
  Application* application = directory_->Lookup(token);
  if (application == nullptr) {
    reject();
    return;
  }
  try {
    serve(application);
  } catch (const std::exception& e) {
    LogMessage("Exception caught serving application " + token + ": " + e.what(), Error);
  } catch (...) {
    LogMessage("Unknown Exception caught serving application " + token, Error);
  }
  LogMessage("Completed serving application: " + token, Info);
}

void Router::Connected(int socket) {
  Dispatch(
      ReadToken(socket),
      [socket] { send(socket, kUnknownApplication, sizeof kUnknownApplication - 1, MSG_NOSIGNAL); },
      [socket](Application* application) {
        SocketConnection connection(socket);
        application->Serve(&connection);
      });
}

void Router::Connected(ssl_st* ssl) {
  Dispatch(
      ReadToken(ssl),
      [ssl] {
        SSL_write(ssl, kUnknownApplication, sizeof kUnknownApplication - 1);
        ERR_clear_error();
      },
      [ssl](Application* application) {
        SSLConnection connection(ssl);
        application->Serve(&connection);
      });
}

void Router::Interrupt() { Daemon::CheckForTermination(); }
