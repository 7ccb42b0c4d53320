#include "SSLConnection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>

#include "Exception.h"

namespace {

// Keeps OpenSSL's own verdict on the client's certificate chain.
int KeepVerdict(int preverify_ok, X509_STORE_CTX*) { return preverify_ok; }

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
    if (SSL_do_handshake(ssl_) == -1) {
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
