// A plain TCP connection, given as its socket descriptor.
//
// Every read and write first runs the termination check, so a worker that
// is shutting down stops talking to its clients with the termination
// exception (ExceptionFrom<Daemon>). Failures throw
// ExceptionFrom<SocketConnection>. Writes never raise SIGPIPE: a client
// that has gone shows up as a failed write.
#ifndef ZAN_AGENT_SOCKETCONNECTION_H_
#define ZAN_AGENT_SOCKETCONNECTION_H_

#include "Connection.h"

class SocketConnection : public Connection {
 public:
  // Wraps `socket` without owning it.
  explicit SocketConnection(int socket) : socket_(socket) {}

  int WriteString(const std::string& text) override;
  std::string ReadString() override;
  // Both always throw "Client authentication on SocketConnections is
  // unsupported.".
  void AuthenticateClient() override;
  std::string GetClientName() override;
  int GetHandle() override { return socket_; }
  // A signal during the wait reruns the termination check and then waits
  // for the rest of the time. A time-out of 0 polls once.
  int Read(char* buffer, unsigned long size, unsigned long timeoutMs) override;
  int Write(const char* data, unsigned long size, unsigned long timeoutMs) override;

 private:
  // Waits until the socket is ready for `events` or the time is up; true
  // when it is ready (or the wait itself failed, so that the following
  // read or write reports the error).
  bool WaitFor(short events, unsigned long timeoutMs);

  int socket_;
};

#endif  // ZAN_AGENT_SOCKETCONNECTION_H_
