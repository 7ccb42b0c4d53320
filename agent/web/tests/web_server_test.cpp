#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "HttpResponseImpl.h"
#include "SocketConnection.h"
#include "WebServerApplication.h"

namespace {

using namespace std::chrono_literals;

// The bytes that follow the token "GET /agent/1".
const std::string kStatusRequest = "/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A responder run by the test: records what it was called with and does
// what `act` says.
class ScriptedResponder : public HttpResponder {
 public:
  std::function<void(HttpResponse&)> act = [](HttpResponse&) {};
  int calls = 0;
  std::string uri;

  void Respond(const HttpRequest& request, HttpResponse& response) override {
    ++calls;
    uri = request.get_uri();
    act(response);
  }
};

// The agent's end and the client's end of a local connection. The client
// writes what it has before Serve runs; Serve reads from the agent's end.
class Exchange {
 public:
  explicit Exchange(int type = SOCK_STREAM) {
    if (socketpair(AF_UNIX, type, 0, fds_) != 0) throw std::runtime_error("socketpair");
  }
  ~Exchange() {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int agent() const { return fds_[0]; }

  void Send(const std::string& bytes) {
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void EndSending() { shutdown(fds_[1], SHUT_WR); }

  // Serves one request on the agent's end, closes it, and returns what the
  // client received. Exceptions leave after the agent's end is closed.
  std::string Serve(WebServerApplication& app) {
    SocketConnection connection(fds_[0]);
    std::exception_ptr failure;
    try {
      app.Serve(&connection);
    } catch (...) {
      failure = std::current_exception();
    }
    close(fds_[0]);
    fds_[0] = -1;
    received_ = ReadAll();
    if (failure) std::rethrow_exception(failure);
    return received_;
  }
  const std::string& received() const { return received_; }

 private:
  std::string ReadAll() {
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds_[1], buffer, sizeof buffer)) > 0) got.append(buffer, n);
    return got;
  }

  int fds_[2] = {-1, -1};
  std::string received_;
};

const std::regex kDateLine(
    "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
    "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
    "GMT");

// The response with its Date line checked and replaced by "Date: *".
std::string undated(const std::string& response) {
  const size_t start = response.find("\r\nDate: ");
  if (start == std::string::npos) return response;
  const size_t end = response.find("\r\n", start + 2);
  EXPECT_TRUE(std::regex_match(response.substr(start + 2, end - start - 2), kDateLine)) << response;
  return response.substr(0, start) + "\r\nDate: *" + response.substr(end);
}

std::string head_of(const std::string& status, size_t length,
                    const std::string& type = "text/html; charset=UTF-8") {
  return "HTTP/1.1 " + status + "\r\nDate: *\r\nServer: ZANAgent Web Server/1.0\r\n" +
         "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n" +
         "Content-Type: " + type + "\r\n\r\n";
}

TEST(WebServer, HandsTheTargetWithoutThePrefixToTheResponder) {
  ScriptedResponder responder;
  responder.act = [](HttpResponse& r) { r.get_stream() << "7 bytes"; };
  WebServerApplication app(&responder, "");
  Exchange exchange;
  exchange.Send(kStatusRequest);
  EXPECT_EQ(undated(exchange.Serve(app)), head_of("200 OK", 7) + "7 bytes");
  EXPECT_EQ(responder.calls, 1);
  EXPECT_EQ(responder.uri, "/status");
}

TEST(WebServer, ResponderChoosesStatusTypeAndBody) {
  ScriptedResponder responder;
  const std::string body("a\0\xff\r\n", 5);
  responder.act = [&](HttpResponse& r) {
    r.set_status("404 Not Found");
    r.set_content_type("application/json");
    r.get_stream() << body;
  };
  WebServerApplication app(&responder, "/x");
  Exchange exchange;
  exchange.Send(" HTTP/1.1\r\n\r\n");
  EXPECT_EQ(undated(exchange.Serve(app)), head_of("404 Not Found", 5, "application/json") + body);
  EXPECT_EQ(responder.uri, "/x") << "the URI prefix is put back before the rest";
}

// What follows the token is not a valid request line once "GET " is put in
// front of it.
TEST(WebServer, MalformedHeadsGet500WithoutBody) {
  for (const std::string rest :
       {" HTTP/1.1\r\n\r\n", "?x=1 HTTP/1.1\r\n\r\n", "0 HTTP/1.1\r\n\r\n", "/a HTTP/1.1\n\n"}) {
    ScriptedResponder responder;
    WebServerApplication app(&responder, "");
    Exchange exchange;
    exchange.Send(rest);
    exchange.EndSending();
    EXPECT_EQ(undated(exchange.Serve(app)), head_of("500 Internal Server Error", 0)) << rest;
    EXPECT_EQ(responder.calls, 0);
  }
}

TEST(WebServer, HeadInOneBytePiecesIsParsedAsInOne) {
  ScriptedResponder responder;
  responder.act = [](HttpResponse& r) { r.get_stream() << "ok"; };
  WebServerApplication app(&responder, "");
  // Each write is one record, and each read returns at most one.
  Exchange exchange(SOCK_SEQPACKET);
  for (char c : kStatusRequest) exchange.Send(std::string(1, c));
  EXPECT_EQ(undated(exchange.Serve(app)), head_of("200 OK", 2) + "ok");
  EXPECT_EQ(responder.uri, "/status");
}

TEST(WebServer, ClientGoneMidHeadGetsNothing) {
  ScriptedResponder responder;
  WebServerApplication app(&responder, "");
  Exchange exchange;
  exchange.Send("/status HTTP/1.1\r\nHo");
  exchange.EndSending();
  EXPECT_THROW(
      {
        try {
          exchange.Serve(app);
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "Couldn't read string.");
          throw;
        }
      },
      std::exception);
  EXPECT_EQ(exchange.received(), "");
  EXPECT_EQ(responder.calls, 0);
}

TEST(WebServer, ResponderExceptionLeavesServeWithoutAnswer) {
  ScriptedResponder responder;
  responder.act = [](HttpResponse& r) {
    r.get_stream() << "half";
    throw std::runtime_error("handler broke");
  };
  WebServerApplication app(&responder, "");
  Exchange exchange;
  exchange.Send(kStatusRequest);
  EXPECT_THROW(exchange.Serve(app), std::runtime_error);
  EXPECT_EQ(exchange.received(), "");
}

TEST(WebServer, StalledHeadGets408AtTheDeadline) {
  ScriptedResponder responder;
  WebServerApplication app(&responder, "", 200ms);
  Exchange exchange;
  exchange.Send("/status HTTP/1.1\r\n");  // and nothing more, without closing
  EXPECT_EQ(undated(exchange.Serve(app)), head_of("408 Request Timeout", 0));
  EXPECT_EQ(responder.calls, 0);
}

// The limit counts the head as the client sent it, the 12-byte token
// included: a head of exactly the limit is served, one byte more is not.
TEST(WebServer, HeadLongerThanTheLimitGets431) {
  const size_t limit = WebServerApplication::kMaxRequestHead;
  const std::string line = "/ HTTP/1.1\r\n";
  const size_t fixed = 12 + line.size() + std::string("X: \r\n\r\n").size();
  for (size_t size : {limit, limit + 1, 3 * limit}) {
    ScriptedResponder responder;
    WebServerApplication app(&responder, "");
    Exchange exchange;
    const std::string rest = line + "X: " + std::string(size - fixed, 'v') + "\r\n\r\n";
    // Written from another thread: the head does not fit the socket buffer.
    std::thread client([&] {
      exchange.Send(rest);
      exchange.EndSending();
    });
    const std::string answer = undated(exchange.Serve(app));
    client.join();
    if (size == limit) {
      EXPECT_EQ(answer, head_of("200 OK", 0));
    } else {
      EXPECT_EQ(answer, head_of("431 Request Header Fields Too Large", 0)) << size;
    }
  }
}

TEST(WebServer, HeadTimeoutFromConfiguration) {
  struct {
    const char* text;
    long ms;
  } cases[] = {{"1", 1},      {"250", 250},       {"3600000", 3600000}, {"", 20000},
               {"0", 20000},  {"3600001", 20000}, {"12345678", 20000},  {"-5", 20000},
               {"5s", 20000}, {" 5", 20000}};
  for (const auto& c : cases) {
    EXPECT_EQ(WebServerApplication::HeadTimeoutFrom(c.text).count(), c.ms) << '"' << c.text << '"';
  }
}

TEST(WebServer, DateIsUtcWithEnglishNames) {
  EXPECT_EQ(http_date(1450115100), "Mon, 14 Dec 2015 17:45:00 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

}  // namespace
