// The listener's callback: reads the application token of each connection
// and lets the registered application serve it.
//
// The first byte of the token must arrive within the request timeout given
// at construction; a client that stays silent that long is closed without
// an answer, with one log line (severity Notice) "No application token
// within <n> ms; connection closed". On TLS connections the token read as a
// whole is bounded by that time. The token is read as one read of at most
// 12 bytes. When that read brings fewer bytes, the router waits up to kTokenCompletionMs for the
// rest (a token split over two TCP segments still reaches its application); the token is then
// whatever arrived, never padded, so a short token matches no application and is answered with
// "unknown application\n". A failed or interrupted first read gives the token "OOPSBADTOKEN". Bytes
// after the token are left for the application.
//
// Log lines (severity Info): "Serving application: " + token, then, after
// Serve, "Completed serving application: " + token, with the token's
// unprintable bytes escaped. Whatever an application throws is logged at
// severity Error and goes no further. A TLS handshake that the client does
// not complete within the request timeout is logged once (Notice).
#ifndef ZAN_AGENT_ROUTER_H_
#define ZAN_AGENT_ROUTER_H_

#include <string>

#include "Application.h"
#include "Loggable.h"
#include "SSLServer.h"
#include "SocketServer.h"

class Router : public SSLApplication, public SocketApplication, public Loggable {
 public:
  // Longest wait for the rest of a token whose first read came up short.
  static constexpr int kTokenCompletionMs = 1000;
  // The token of a connection whose token could not be read.
  static constexpr const char* kBadToken = "OOPSBADTOKEN";

  // Does not own `directory`. `requestTimeoutMs` bounds the wait for the
  // token.
  Router(ApplicationDirectory* directory, unsigned requestTimeoutMs)
      : directory_(directory), requestTimeoutMs_(requestTimeoutMs) {}

  // Serves one TLS connection whose handshake is complete. When the token
  // read fails, OpenSSL's error lines go to standard output.
  void Connected(ssl_st* ssl) override;
  // Serves one plain connection.
  void Connected(int socket) override;
  // The termination check: throws ExceptionFrom<Daemon> "Received
  // termination signal. Shutting down." while the agent is terminating.
  // Also keeps the log records' local-time reckoning fresh for the
  // connection processes forked next.
  void Interrupt() override;
  // Logs a TLS handshake abandoned for want of the client's answer.
  void HandshakeTimedOut() override;

 private:
  // Looks `token` up; answers an unknown one with `reject`, otherwise runs
  // `serve` with the application, logging as described above.
  template <typename Reject, typename ServeFn>
  void Dispatch(const std::string& token, Reject reject, ServeFn serve);

  // Logs that the token did not come in time.
  void LogTokenTimeout() const;

  ApplicationDirectory* directory_;
  unsigned requestTimeoutMs_;
};

#endif  // ZAN_AGENT_ROUTER_H_
