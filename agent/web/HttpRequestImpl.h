// The request of one exchange on a client connection.
#ifndef ZAN_AGENT_WEB_HTTPREQUESTIMPL_H_
#define ZAN_AGENT_WEB_HTTPREQUESTIMPL_H_

#include <cstddef>
#include <string>

#include "HttpResponder.h"

class Connection;

class HttpRequestImpl : public HttpRequest {
 public:
  // Does not own `connection`. The URI stays empty until set_uri.
  explicit HttpRequestImpl(Connection* connection) : connection_(connection) {}

  std::string get_uri() const override { return uri_; }
  void AuthenticateClient() const override;
  std::string IdentifyClient() const override;

  void set_uri(const char* at, std::size_t length) { uri_.assign(at, length); }

 private:
  Connection* connection_;
  std::string uri_;
};

#endif  // ZAN_AGENT_WEB_HTTPREQUESTIMPL_H_
