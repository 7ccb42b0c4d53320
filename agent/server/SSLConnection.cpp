#include "SSLConnection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <climits>

#include "ApplicationServer.h"
#include "Exception.h"

namespace {

// Keeps OpenSSL's own verdict on the client's certificate chain.
int KeepVerdict(int preverify_ok, X509_STORE_CTX*) { return preverify_ok; }

// Bounds every read and write on a socket for its own lifetime, so that a
// client that never answers the renegotiation cannot hold the connection.
class SocketTimeouts {
 public:
  SocketTimeouts(int fd, unsigned timeoutMs) : fd_(fd) {
    socklen_t size = sizeof receive_;
    getsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &receive_, &size);
    size = sizeof send_;
    getsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_, &size);
    timeval limit{static_cast<time_t>(timeoutMs / 1000),
                  static_cast<suseconds_t>(timeoutMs % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~SocketTimeouts() {
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &receive_, sizeof receive_);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_, sizeof send_);
  }
  SocketTimeouts(const SocketTimeouts&) = delete;
  SocketTimeouts& operator=(const SocketTimeouts&) = delete;

 private:
  int fd_;
  timeval receive_{};
  timeval send_{};
};

}  // namespace

int SSLConnection::WriteString(const std::string& text) {
  int size = text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
  int written = SSL_write(ssl_, text.data(), size);
  if (written < 0) throw ExceptionFrom<SSLConnection>("Couldn't write string.");
  return written;
}

std::string SSLConnection::ReadString() {
  char buffer[kReadStringMax];
  int got = SSL_read(ssl_, buffer, sizeof buffer);
  if (got < 0 || SSL_get_error(ssl_, got) != SSL_ERROR_NONE) {
    throw ExceptionFrom<SSLConnection>("Couldn't read string.");
  }
  return std::string(buffer, static_cast<size_t>(got));
}

void SSLConnection::AuthenticateClient() {
  const unsigned timeoutMs = RequestTimeoutMs();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  SocketTimeouts timeouts(SSL_get_fd(ssl_), timeoutMs);
  SSL_set_verify(ssl_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, KeepVerdict);
  // A resumed session would skip the certificate request.
  SSL_set_options(ssl_, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  if (SSL_renegotiate(ssl_) <= 0) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw ExceptionFrom<SSLConnection>(text);
  }
  if (SSL_do_handshake(ssl_) <= 0) {
    throw ExceptionFrom<SSLConnection>("Failed client handshake(1).");
  }
  // Each read below must come back once it has handled the client's
  // handshake records; with automatic retry it would go on waiting for
  // application data the client never sends.
  const bool autoRetry = (SSL_get_mode(ssl_) & SSL_MODE_AUTO_RETRY) != 0;
  SSL_clear_mode(ssl_, SSL_MODE_AUTO_RETRY);
  while (SSL_renegotiate_pending(ssl_)) {
    if (SSL_do_handshake(ssl_) == -1 || std::chrono::steady_clock::now() > deadline) {
      if (autoRetry) SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY);
      throw ExceptionFrom<SSLConnection>("Failed client handshake(2).");
    }
    char none;
    SSL_read(ssl_, &none, 0);
  }
  ERR_clear_error();
  if (autoRetry) SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY);
}

std::string SSLConnection::GetClientName() {
  X509* certificate = SSL_get1_peer_certificate(ssl_);
  if (certificate == nullptr) {
    throw ExceptionFrom<SSLConnection>("Client unauthenticated. Can't get client name.");
  }
  char* line = X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0);
  X509_free(certificate);
  if (line == nullptr) {
    throw ExceptionFrom<SSLConnection>("Client unauthenticated. Can't get client name.");
  }
  std::string name(line);
  OPENSSL_free(line);
  return name;
}
