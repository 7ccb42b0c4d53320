// The agent's minimal HTTP/1.1 server, behind the token "GET /agent/1".
//
// The router has consumed the first 12 bytes of the request line, so Serve
// puts "GET " and the configured URI prefix back in front of what follows
// and parses the rest of the request head as it arrives: a request for
// /agent/1/status reaches the responder as the URI /status. One response is
// written per connection ("Connection: close"); nothing after the head is
// read.
//
// Answers that do not come from the responder:
//   500 Internal Server Error          the head is malformed
//   431 Request Header Fields Too Large the head (request line to empty
//                                       line, counted as the client sent
//                                       it) is longer than kMaxRequestHead
//   408 Request Timeout                the head did not arrive within the
//                                       head time-out
// After a 500 or 431 the unread rest of the request is discarded for a
// moment (at most a second and a megabyte), so that the client receives the
// answer rather than a reset. A connection
// that ends or fails before the head is complete gets no answer: the read's
// exception leaves Serve, and so does whatever the responder throws.
#ifndef ZAN_AGENT_WEB_WEBSERVERAPPLICATION_H_
#define ZAN_AGENT_WEB_WEBSERVERAPPLICATION_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "Application.h"
#include "HttpResponder.h"
#include "Loggable.h"

class WebServerApplication : public Application, public Loggable {
 public:
  // Longest request head accepted, in bytes.
  static constexpr std::size_t kMaxRequestHead = 64 * 1024;
  // Time the whole head may take to arrive, unless configured otherwise.
  static constexpr std::chrono::milliseconds kDefaultHeadTimeout{20000};

  // `responder` is not owned and must outlive the application.
  WebServerApplication(HttpResponder* responder, std::string uri_prefix,
                       std::chrono::milliseconds head_timeout = kDefaultHeadTimeout);

  void Serve(Connection* connection) override;

  // The head time-out from its configured text: milliseconds, 1 to
  // 3,600,000, digits only; anything else (the empty text included) gives
  // kDefaultHeadTimeout.
  static std::chrono::milliseconds HeadTimeoutFrom(const std::string& text);

 private:
  HttpResponder* responder_;
  std::string uri_prefix_;
  std::chrono::milliseconds head_timeout_;
};

#endif  // ZAN_AGENT_WEB_WEBSERVERAPPLICATION_H_
