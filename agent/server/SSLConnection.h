// A TLS connection whose handshake the listener has completed.
//
// String I/O is one SSL_read or SSL_write per call; raw I/O and the handle
// are not offered (the base versions). Client authentication demands a
// certificate on the running connection by renegotiation and verifies it
// against the certificate authorities of the listener. Failures throw
// ExceptionFrom<SSLConnection>. TLS connections run no termination check.
#ifndef ZAN_AGENT_SSLCONNECTION_H_
#define ZAN_AGENT_SSLCONNECTION_H_

#include "Connection.h"

struct ssl_st;

class SSLConnection : public Connection {
 public:
  // Wraps `ssl` without owning it.
  explicit SSLConnection(ssl_st* ssl) : ssl_(ssl) {}

  int WriteString(const std::string& text) override;
  std::string ReadString() override;
  // Throws OpenSSL's error text when the renegotiation is refused,
  // "Failed client handshake(1)." or "Failed client handshake(2)." when
  // the client does not present a certificate the authorities accept.
  void AuthenticateClient() override;
  // The client certificate's subject in OpenSSL's one-line form
  // (/C=../O=../CN=..). Throws "Client unauthenticated. Can't get client
  // name." without a peer certificate.
  std::string GetClientName() override;

 private:
  ssl_st* ssl_;
};

#endif  // ZAN_AGENT_SSLCONNECTION_H_
