/*
 * Reads a length-prefixed path through caller-supplied callbacks and derives from it the strings
 * needed to start a program. ReadRequest fills one Request step by step, and the first step that
 * fails records its reason there and ends the exchange. FailureMessage words that record for the
 * log. MakeStartCommand works on the path text alone and does not check it.
 */
#include "mirror_request.h"

#include <cerrno>
#include <cstdint>

namespace mirror {

namespace {

// Receives into `buffer` until `size` bytes have arrived. On a failed call
// sets `failure` (with errno); on a closed connection sets kClosed.
bool ReceiveExactly(const ReceiveCall& receive, uint8_t* buffer, size_t size,
                    RequestFailure on_error, Request* request) {
  // A stream may deliver the bytes in pieces, so each call asks only for the rest. With size 0
  // nothing is received and the result is true, which makes a length of 0 an empty path.
  size_t got = 0;
  while (got < size) {
    ssize_t n = receive(buffer + got, size - got);
    if (n < 0) {
      request->failure = on_error;
      request->error = errno;
      return false;
    }
    if (n == 0) {
      request->failure = RequestFailure::kClosed;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Request ReadRequest(const SendCall& send, const ReceiveCall& receive) {
  Request request;
  ssize_t sent = send("OK", 2);
  if (sent <= 0) {
    request.failure = RequestFailure::kSendAcknowledgement;
    // errno is meaningful only after a negative return.
    request.error = sent < 0 ? errno : 0;
    return request;
  }

  uint8_t length[2];
  if (!ReceiveExactly(receive, length, 1, RequestFailure::kReadLength, &request) ||
      !ReceiveExactly(receive, length + 1, 1, RequestFailure::kReadSecondLengthByte, &request)) {
    return request;
  }
  // Bytes 0x2C 0x01 give 44 + 256 = 300, which is above 227 and refused. This check must precede
  // the receive below, whose buffer holds only kMaxDirectoryLength bytes.
  request.length = length[0] + 256u * length[1];
  if (request.length > kMaxDirectoryLength) {
    request.failure = RequestFailure::kTooLong;
    return request;
  }

  uint8_t path[kMaxDirectoryLength];
  if (!ReceiveExactly(receive, path, request.length, RequestFailure::kReadDirectory, &request)) {
    return request;
  }
  // The explicit length keeps zero bytes inside the path.
  request.path.assign(reinterpret_cast<const char*>(path), request.length);
  return request;
}

std::string FailureMessage(const Request& request) {
  std::string code = std::to_string(request.error);
  switch (request.failure) {
    case RequestFailure::kNone:
      return "";
    case RequestFailure::kSendAcknowledgement:
      return "Error sending initial mirror remote control OK, GetSockErrorCode: " + code;
    case RequestFailure::kReadLength:
      return "Error reading initial mirror remote control message len, GetSockErrorCode: " + code;
    case RequestFailure::kReadSecondLengthByte:
      return "Error reading 2nd byte of mirror remote control command length, GetSockErrorCode: " +
             code;
    case RequestFailure::kClosed:
      return "Connection was closed during mirror remote control command";
    case RequestFailure::kTooLong:
      return "Mirror remote control command directory len " + std::to_string(request.length) +
             " exceeds max of " + std::to_string(kMaxDirectoryLength);
    case RequestFailure::kReadDirectory:
      return "Error reading mirror remote control command directory, GetSockErrorCode: " + code;
  }
  return "";
}

// "/opt/q" and "/opt/q/" both give directory "/opt/q/" and requested "/opt/q". Only one final
// slash is dropped, so "/opt/q//" is requested as "/opt/q/"; an empty path gives directory "/" and
// an empty requested.
StartCommand MakeStartCommand(std::string_view path, int socket) {
  StartCommand command;
  bool slash = !path.empty() && path.back() == '/';
  command.directory = std::string(path) + (slash ? "" : "/");
  command.requested = std::string(slash ? path.substr(0, path.size() - 1) : path);
  command.program = command.directory + "bin/vyragent";
  command.services = "-s" + command.directory + "mgr/";
  command.socket = "-cR" + std::to_string(socket);
  command.comlib = "COMLIB=" + command.directory + "mgr";
  command.libpath = "QUARNLIBPATH=" + command.directory + "bin";
  return command;
}

}  // namespace mirror
