// Plain TCP listener.
//
// A SocketServer listens on one address and port and serves every accepted
// connection in a process of its own, forked for that connection. In that
// process it closes the listening sockets, calls the application's
// Connected() with the connection's socket, closes the socket when
// Connected() returns and ends the process. The serving process reaps every
// ended connection process.
//
// At most kMaxConnectionProcesses connection processes are alive at once;
// further connections wait in the kernel's backlog until one ends. A
// connection process is killed when the server's process ends, so no
// connection outlives its server; see DetachFromServer() for the exception.
//
// While it waits, the listener calls PollInterval() (the longest wait, in
// seconds) and Interrupt(). An exception thrown by Interrupt() ends serving
// and leaves the constructor. Signals that interrupt the wait (a handler
// installed without SA_RESTART) make it call Interrupt() at once.
#ifndef SSLSERVER_SOCKETSERVER_H_
#define SSLSERVER_SOCKETSERVER_H_

#include <string>

#include "ServerLimits.h"

// Callbacks of the plain listener.
class SocketApplication {
 public:
  // Serves one accepted connection; runs in the connection's own process.
  // The listener closes `socket` when this returns.
  virtual void Connected(int socket) = 0;
  // Longest wait between two calls to Interrupt(), in seconds. Values below
  // 1 count as 1.
  virtual int PollInterval() { return 1; }
  // Called while the listener waits; throw to end serving.
  virtual void Interrupt() {}

 protected:
  ~SocketApplication() = default;
};

namespace sslserver {

// Called in a connection process that is about to start a program which
// must outlive the server (typically right before exec): the process, and
// the program it becomes, is then no longer ended with the server.
void DetachFromServer();

}  // namespace sslserver

class SocketServer {
 public:
  // Listens on `port` at `address` ("*" for every local IPv4 and IPv6
  // address) and serves until an exception ends it: one thrown by
  // Interrupt(), or a std::runtime_error when listening fails (address
  // unknown, port in use, ...). `port` may be a number or a service name.
  SocketServer(SocketApplication* application, const std::string& port, const std::string& address);
  ~SocketServer();

  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;
};

#endif  // SSLSERVER_SOCKETSERVER_H_
