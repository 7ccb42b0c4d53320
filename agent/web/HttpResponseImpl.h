// The response of one exchange, collected in memory and then sent whole:
//   HTTP/1.1 <status>
//   Date: <now, UTC, e.g. "Mon, 14 Dec 2015 17:45:00 GMT">
//   Server: ZANAgent Web Server/1.0
//   Content-Length: <bytes of the body>
//   Connection: close
//   Content-Type: <content type>
//   <empty line>
//   <body, unchanged>
// every line ended by CR LF.
#ifndef ZAN_AGENT_WEB_HTTPRESPONSEIMPL_H_
#define ZAN_AGENT_WEB_HTTPRESPONSEIMPL_H_

#include <ctime>
#include <sstream>
#include <string>
#include <utility>

#include "HttpResponder.h"

class Connection;

class HttpResponseImpl : public HttpResponse {
 public:
  // Does not own `connection`. Starts as "200 OK", "text/html;
  // charset=UTF-8", empty body.
  explicit HttpResponseImpl(Connection* connection) : connection_(connection) {}

  void set_status(std::string status) override { status_ = std::move(status); }
  void set_content_type(std::string content_type) override {
    content_type_ = std::move(content_type);
  }
  std::ostream& get_stream() override { return body_; }

  // Writes the whole response, in one write unless the connection takes
  // only part of it. Throws what the connection's WriteString throws;
  // nothing more is sent then.
  void Send();

  // The response as Send writes it, dated `now`.
  std::string Format(std::time_t now) const;

 private:
  Connection* connection_;
  std::string status_ = "200 OK";
  std::string content_type_ = "text/html; charset=UTF-8";
  std::ostringstream body_;
};

// "Mon, 14 Dec 2015 17:45:00 GMT" for `when`, in UTC, whatever the locale.
std::string http_date(std::time_t when);

#endif  // ZAN_AGENT_WEB_HTTPRESPONSEIMPL_H_
