// The serving loop shared by SocketServer and SSLServer.
#ifndef SSLSERVER_LISTENER_H_
#define SSLSERVER_LISTENER_H_

#include <string>

#include "ServerLimits.h"

namespace sslserver {

// What the loop needs from its server.
class ConnectionHandler {
 public:
  // Called on every pass of the loop, in the server. Neither may leave
  // output buffered in a stdio stream: connection processes are forked
  // without flushing first.
  virtual int PollInterval() = 0;
  virtual void Interrupt() = 0;
  // Serves `socket` in the connection's own process; the loop has already
  // closed the listening sockets there. Returns the process's exit status.
  // The loop closes `socket` afterwards and writes out what is left
  // buffered on standard output and error; any other stream is the
  // handler's to flush or close.
  virtual int Serve(int socket) = 0;

 protected:
  ~ConnectionHandler() = default;
};

// Binds `address`:`port` ("*": every IPv4 and IPv6 address), then accepts
// connections and forks one process per connection, at most
// kMaxConnectionProcesses alive at once. Returns only by an exception: the
// one thrown by handler.Interrupt(), or std::runtime_error when listening
// fails. Listening sockets are closed and SIGCHLD's disposition and the
// signal mask are restored on the way out. Connection processes still
// running end (SIGKILL) when the thread that ran the loop ends, unless they
// called DetachFromServer(). Ended connection processes are reaped on every
// pass of the loop, and accepted sockets have TCP keepalive on.
void RunListener(const std::string& port, const std::string& address, ConnectionHandler& handler);

}  // namespace sslserver

#endif  // SSLSERVER_LISTENER_H_
