// The request of a mirror remote control connection, after the token:
//
//   agent -> member   "OK"
//   member -> agent   length N of the directory path, 16 bits, low byte first
//   member -> agent   N bytes of path (N at most kMaxDirectoryLength)
//
// and the command line and environment of the per-instance agent that the
// path names. Free of sockets and logging, so that the same code serves the
// connection and the tests and fuzzers that feed it arbitrary bytes.
#ifndef ZAN_AGENT_REGISTRY_MIRROR_REQUEST_H_
#define ZAN_AGENT_REGISTRY_MIRROR_REQUEST_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mirror {

constexpr size_t kMaxDirectoryLength = 227;

// One send or receive call: returns what send(2) or recv(2) would.
using SendCall = std::function<ssize_t(const void* data, size_t size)>;
using ReceiveCall = std::function<ssize_t(void* buffer, size_t size)>;

enum class RequestFailure {
  kNone,
  kSendAcknowledgement,   // "OK" not sent
  kReadLength,            // the first receive failed
  kReadSecondLengthByte,  // the receive for the second length byte failed
  kClosed,                // the member closed the connection
  kTooLong,               // N above kMaxDirectoryLength
  kReadDirectory,         // a receive of the path failed
};

struct Request {
  RequestFailure failure = RequestFailure::kNone;
  int error = 0;      // errno of a failed call
  size_t length = 0;  // N, once known
  std::string path;   // the N path bytes, once complete
};

// Runs the exchange: sends the acknowledgement, then receives exactly the
// two length bytes and the N path bytes, never more, so that whatever the
// member sends behind the path stays in the connection for the program that
// takes it over. Stops at the first failure.
Request ReadRequest(const SendCall& send, const ReceiveCall& receive);

// The log line for a failed request (empty for kNone).
std::string FailureMessage(const Request& request);

// What the per-instance agent of `path` is started with; D is the path with
// exactly one '/' added when it does not end with one.
struct StartCommand {
  std::string directory;  // D
  std::string requested;  // the path without its final '/' (checked in the registry)
  std::string program;    // D + "bin/vyragent", also argument 0
  std::string services;   // "-s" + D + "mgr/"
  std::string socket;     // "-cR" + descriptor
  std::string comlib;     // "COMLIB=" + D + "mgr"
  std::string libpath;    // "QUARNLIBPATH=" + D + "bin"
};
StartCommand MakeStartCommand(std::string_view path, int socket);

}  // namespace mirror

#endif  // ZAN_AGENT_REGISTRY_MIRROR_REQUEST_H_
