// Ports and client connections for tests that talk to a server on this
// host over TCP.
#ifndef ZAN_TESTS_SUPPORT_LOOPBACK_H_
#define ZAN_TESTS_SUPPORT_LOOPBACK_H_

#include <sys/socket.h>

#include <chrono>
#include <string>

namespace zan_test {

// A TCP port on which nothing listens right now (bound to port 0 on every
// address, read back and released). Use one per test so that tests can
// run in parallel.
int FreeTcpPort();

// The socket address of `host` (an IPv4 or IPv6 literal) and `port`, in
// `address` and `length`; false when `host` is no address literal.
bool SocketAddress(const std::string& host, int port, sockaddr_storage* address, socklen_t* length);

// A connected TCP socket (close-on-exec) to host:port, or -1. `flags` are
// added to the socket type: with SOCK_NONBLOCK the connect may still be in
// progress when this returns.
int ConnectTcp(const std::string& host, int port, int flags = 0);

// Retries ConnectTcp until the server listens or `timeout` has passed;
// -1 then.
int ConnectWhenUp(const std::string& host, int port,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Waits until a TCP connect to host:port succeeds; the probing connection
// is closed at once without sending anything.
bool WaitForTcpPort(int port, std::chrono::milliseconds timeout,
                    const std::string& host = "127.0.0.1");

}  // namespace zan_test

#endif  // ZAN_TESTS_SUPPORT_LOOPBACK_H_
