// One accepted client connection, as an application sees it.
//
// String I/O (WriteString, ReadString) makes exactly one system call (or one
// TLS record operation) per call, without time-out and without framing: a
// string is whatever one read returned, at most kReadStringMax bytes. Raw
// I/O (Read, Write) waits with a time-out and is offered by plain sockets
// only. A Connection never owns what it wraps: the listener closes the
// connection after the application's Serve returns.
#ifndef ZAN_AGENT_CONNECTION_H_
#define ZAN_AGENT_CONNECTION_H_

#include <string>

class Connection {
 public:
  // Longest string one ReadString returns.
  static constexpr unsigned kReadStringMax = 1024;

  virtual ~Connection() = default;

  // Writes all bytes of `text` with one write; returns the number written.
  // A short write is not continued. Throws "Couldn't write string.".
  virtual int WriteString(const std::string& text) = 0;
  // One read of at most kReadStringMax bytes; the bytes may be any values.
  // Throws "Couldn't read string." when the peer has closed or on error.
  virtual std::string ReadString() = 0;
  // Demands and verifies a client certificate (TLS only).
  virtual void AuthenticateClient() = 0;
  // Subject of the verified client certificate (TLS only).
  virtual std::string GetClientName() = 0;
  // The socket descriptor. The base throws ExceptionFrom<Connection>
  // "This connection cannot provide a handle".
  virtual int GetHandle();
  // Waits at most `timeoutMs` for the connection to become readable, then
  // makes one read of at most `size` bytes. Returns 0 on time-out, else the
  // read's result (0 when the peer closed, -1 on error). The base returns -1.
  virtual int Read(char* buffer, unsigned long size, unsigned long timeoutMs);
  // The same for writability and one write of `size` bytes.
  virtual int Write(const char* data, unsigned long size, unsigned long timeoutMs);
};

#endif  // ZAN_AGENT_CONNECTION_H_
