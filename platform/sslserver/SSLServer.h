// TLS listener.
//
// The same as SocketServer (one forked process per connection, the same
// bound on live connection processes, PollInterval() and Interrupt() from
// the application below), with TLS: the server's context is built from
// SSLParameters before listening starts, and each connection's handshake is
// completed in its own process before Connected() is called. A connection
// whose handshake fails is closed without calling Connected().
//
// An SSLApplication that is also a SocketApplication is polled and
// interrupted through that interface; any other is polled once a second and
// never interrupted.
//
// Protocol: TLS 1.2 only, with forward-secret AEAD cipher suites only, at
// OpenSSL security level 2, without session tickets. Client authentication
// is demanded on a running connection by renegotiation, which TLS 1.3 does
// not have. Only the server may start a renegotiation.
#ifndef SSLSERVER_SSLSERVER_H_
#define SSLSERVER_SSLSERVER_H_

#include <string>

#include "SocketServer.h"

struct ssl_st;

// Callbacks of the TLS listener.
class SSLApplication {
 public:
  // Serves one connection whose handshake is complete; runs in the
  // connection's own process. The listener shuts the connection down and
  // closes it when this returns.
  virtual void Connected(ssl_st* ssl) = 0;
  // Called in the connection's process when the client did not complete
  // the handshake within SSLParameters::handshake_timeout_ms; the
  // connection is then closed.
  virtual void HandshakeTimedOut() {}

 protected:
  ~SSLApplication() = default;
};

// Settings of the server's TLS context. Files are PEM. Empty fields are
// left out, except the certificate chain and the private key, which are
// required.
struct SSLParameters {
  std::string certificate_chain_file;  // the server's certificate, then its CA chain
  std::string private_key_password;    // for an encrypted private key; never logged
  std::string private_key_file;
  std::string certificate_authority_file;  // CAs that client certificates are verified against
  std::string certificate_authority_path;  // directory of hashed CA certificates
  std::string dh_parameters_file;          // empty: built-in parameters
  // Longest time a client may take over the handshake; 0: no limit.
  unsigned handshake_timeout_ms = 0;
};

class SSLServer {
 public:
  // Builds the TLS context (std::runtime_error naming the file and OpenSSL's
  // reason when a file cannot be used), then serves as SocketServer does.
  SSLServer(SSLApplication* application, SSLParameters parameters, const std::string& port,
            const std::string& address);
  ~SSLServer();

  SSLServer(const SSLServer&) = delete;
  SSLServer& operator=(const SSLServer&) = delete;
};

#endif  // SSLSERVER_SSLSERVER_H_
