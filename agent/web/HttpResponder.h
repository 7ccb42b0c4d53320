// What the web server and the producer of its content see of one exchange:
// the request as received, the response being prepared, and the responder
// that turns the one into the other.
#ifndef ZAN_AGENT_WEB_HTTPRESPONDER_H_
#define ZAN_AGENT_WEB_HTTPRESPONDER_H_

#include <ostream>
#include <string>

class HttpRequest {
 public:
  // The request target as the parser saw it.
  virtual std::string get_uri() const = 0;
  // Demands and verifies a client certificate (TLS connections only; a
  // plain connection throws).
  virtual void AuthenticateClient() const = 0;
  // Subject of the verified client certificate (TLS only; a plain
  // connection throws).
  virtual std::string IdentifyClient() const = 0;

 protected:
  ~HttpRequest() = default;
};

class HttpResponse {
 public:
  // Status code and reason phrase together, e.g. "404 Not Found".
  virtual void set_status(std::string status) = 0;
  virtual void set_content_type(std::string content_type) = 0;
  // The body; whatever is written here is sent unchanged.
  virtual std::ostream& get_stream() = 0;

 protected:
  ~HttpResponse() = default;
};

// Produces the response to a well-formed request. Called once per request,
// after the head is complete, with the response preset to "200 OK",
// "text/html; charset=UTF-8" and an empty body. It never writes to the
// connection itself; whatever it throws ends the exchange without an answer.
class HttpResponder {
 public:
  virtual ~HttpResponder() = default;
  virtual void Respond(const HttpRequest& request, HttpResponse& response) = 0;
};

#endif  // ZAN_AGENT_WEB_HTTPRESPONDER_H_
