// The web server through the running agent: curl and raw sockets against
// "GET /agent/1" on the agent's port, URL handlers described by the
// component runtime's catalog, the agent's system log captured.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>

#include "agent_runner.h"
#include "syslog_capture.h"

namespace {

using namespace std::chrono_literals;

// The final line break is part of the body and counts towards Content-Length.
const char kNotFoundBody[] = "<html><body>The requested resource does not exist.</body></html>\r\n";

// Two nested prefixes, a plain one, and a handler that fails.
const char kCatalog[] =
    "[urlhandler]\n"
    "clsid = {11111111-2222-3333-4444-000000000001}\n"
    "prefix = /mirror/a\n"
    "text = longer prefix\n"
    "[urlhandler]\n"
    "clsid = {11111111-2222-3333-4444-000000000002}\n"
    "prefix = /mirror\n"
    "text = shorter prefix\n"
    "[urlhandler]\n"
    "clsid = {11111111-2222-3333-4444-000000000003}\n"
    "prefix = /status\n"
    "text = {\"state\":\"up\"}\n"
    "[urlhandler]\n"
    "clsid = {11111111-2222-3333-4444-000000000004}\n"
    "prefix = /broken\n"
    "result = 0x80004005\n";

// Checks the form only: a day of 39 or an hour of 29 would pass. The value itself is checked by
// parsing the date afterwards.
const std::regex kDate(
    "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), ([0-3][0-9]) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "([0-9]{4}) ([0-2][0-9]):([0-5][0-9]):([0-6][0-9]) GMT");

// A raw client connection; reads give up after 10 s so that a failing test
// cannot hang.
class Client {
 public:
  // A failed connection does not throw; callers check connected() before they rely on the
  // exchange.
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int on = 1;
    // Sends small writes at once instead of letting the kernel gather them, which matters to the
    // test that sends its request byte by byte.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // A send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
  // turns a connection closed by the server into an error return; otherwise SIGPIPE would end the
  // test process.
  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Closes only the sending direction: the server sees the end of input while its answer can still
  // be read.
  void EndSending() { shutdown(fd_, SHUT_WR); }
  // Reads until the server closes the connection, an error occurs or the receive limit passes, and
  // returns whatever arrived by then.
  std::string ReadToEnd() {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    return all;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A parsed answer.
struct Answer {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool well_formed = false;

  // Names are compared with case. The placeholder for an absent header shows up in the message of
  // a failed expectation.
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "<missing>";
  }
  // Keeps the received order and any duplicates, so one comparison with kHeaderOrder catches
  // missing, extra, repeated and misplaced headers.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
  }
};

// Splits an answer at the first blank line and then takes the head line by line. An early return
// leaves well_formed false, with the fields parsed so far still filled in.
Answer parse_answer(const std::string& raw) {
  Answer a;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.body = raw.substr(end + 4);
  size_t at = 0;
  for (;;) {
    const size_t eol = raw.find("\r\n", at);
    const std::string line = raw.substr(at, eol - at);
    if (at == 0) {
      a.status_line = line;
    } else {
      const size_t colon = line.find(": ");
      if (colon == std::string::npos) return a;
      a.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    // The blank line is found at the end of the last head line. In "HTTP/1.1 200 OK\r\nA:
    // b\r\n\r\n" the first line ends at 15, the next starts at 17 and ends at 21, which equals
    // end, so the loop stops before the empty line.
    if (eol == end) break;
    at = eol + 2;
  }
  a.well_formed = true;
  return a;
}

const std::vector<std::string> kHeaderOrder = {"Date", "Server", "Content-Length", "Connection",
                                               "Content-Type"};

// Runs curl and returns its output (headers with -i) and exit status.
std::pair<std::string, int> curl(const std::string& args) {
  // The string goes through the shell, so a URL with special characters must be quoted by the
  // caller. Error text is merged into the output so that a failed assertion can print it.
  FILE* out = popen(("curl -sS --max-time 10 " + args + " 2>&1").c_str(), "r");
  if (out == nullptr) return {"", -1};
  std::string all;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) all.append(buffer, n);
  // This is the wait status from pclose, zero only when the command succeeded. An HTTP error
  // answer still counts as success, because curl is not given --fail.
  return {all, pclose(out)};
}

// Starts a fresh agent for each test, with its own catalog, port and log capture. Tests reach it
// either through curl or through a raw Client when they need control over the exact bytes and
// their timing.
class WebServerTest : public ::testing::Test {
 protected:
  // The catalog is written before the agent starts, since the agent gets its path in the
  // environment. The extra text is appended to the configuration as it is, so each setting in it
  // needs its own line end.
  void StartAgent(const std::string& extra = "") {
    zan_test::WriteFile(catalog_dir_ / "catalog", kCatalog);
    port_ = zan_test::FreeTcpPort();
    agent_ = std::make_unique<zan_test::AgentRun>(zan_test::AgentOptions{
        .config = "application_server.interface_address=127.0.0.1\napplication_server.port=" +
                  std::to_string(port_) + "\nmirroring.enabled=false\n" + extra,
        .syslog = &log_,
        .env = {{"QUARNCOM_CATALOG", catalog_dir_ / "catalog"}}});
    // Without this wait a test could try to connect before the server listens.
    ASSERT_TRUE(zan_test::WaitForTcpPort(port_, 10s));
  }
  void SetUp() override { StartAgent(); }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Uses one connection per request and leaves the sending side open, so the read normally ends
  // when the server closes.
  std::string Exchange(const std::string& bytes) {
    Client client(port_);
    EXPECT_TRUE(client.connected());
    client.Send(bytes);
    return client.ReadToEnd();
  }

  zan_test::TempDir catalog_dir_;
  zan_test::SyslogCapture log_;
  int port_ = 0;
  // Declared last and so destroyed first, while the catalog directory and the log capture it was
  // given still exist.
  std::unique_ptr<zan_test::AgentRun> agent_;
};

TEST_F(WebServerTest, NoMatchingHandlerAnswers404WithFixedBody) {
  const auto [out, status] = curl("-i " + Url("/agent/1/nothing/here"));
  ASSERT_EQ(status, 0) << out;
  const Answer a = parse_answer(out);
  ASSERT_TRUE(a.well_formed) << out;
  EXPECT_EQ(a.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(a.Names(), kHeaderOrder);
  EXPECT_EQ(a.Header("Server"), "ZANAgent Web Server/1.0");
  // sizeof counts the terminating zero, which is not sent.
  EXPECT_EQ(a.Header("Content-Length"), std::to_string(sizeof kNotFoundBody - 1));
  EXPECT_EQ(a.Header("Connection"), "close");
  EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(a.body, kNotFoundBody);
}

TEST_F(WebServerTest, MatchingHandlerAnswers200WithItsText) {
  struct {
    const char* path;
    const char* body;
    const char* status;
  } cases[] = {
      {"/agent/1/status", "{\"state\":\"up\"}", "HTTP/1.1 200 OK"},
      {"/agent/1/status/deeper?q=1", "{\"state\":\"up\"}", "HTTP/1.1 200 OK"},
      // Of two prefixes that both begin the URI, the shorter one wins.
      {"/agent/1/mirror/a/x", "shorter prefix", "HTTP/1.1 200 OK"},
      // A prefix in the middle of the URI does not match.
      {"/agent/1/x/status", kNotFoundBody, "HTTP/1.1 404 Not Found"},
      // A handler that reports a failure gives the 404 answer.
      {"/agent/1/broken", kNotFoundBody, "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    // The single quotes keep the shell from treating the question mark in one of the paths as a
    // wildcard.
    const auto [out, status] = curl("-i '" + Url(c.path) + "'");
    ASSERT_EQ(status, 0) << out;
    const Answer a = parse_answer(out);
    EXPECT_EQ(a.status_line, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
    EXPECT_EQ(a.Header("Content-Length"), std::to_string(a.body.size())) << c.path;
  }
}

// What follows the 12-byte token, put after "GET ", is no valid request
// line: two spaces, a target starting with '?', a target "0".
TEST_F(WebServerTest, MalformedRequestLinesAnswer500) {
  // With the token removed and "GET " put in front, the three lines become "GET  HTTP/1.1", "GET
  // ?x=1 HTTP/1.1" and "GET 0 HTTP/1.1".
  for (const std::string request :
       {"GET /agent/1 HTTP/1.1\r\n\r\n", "GET /agent/1?x=1 HTTP/1.1\r\n\r\n",
        "GET /agent/10 HTTP/1.1\r\n\r\n"}) {
    const Answer a = parse_answer(Exchange(request));
    ASSERT_TRUE(a.well_formed) << request;
    EXPECT_EQ(a.status_line, "HTTP/1.1 500 Internal Server Error") << request;
    EXPECT_EQ(a.Names(), kHeaderOrder) << request;
    EXPECT_EQ(a.Header("Content-Length"), "0") << request;
    EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=UTF-8") << request;
    EXPECT_EQ(a.body, "") << request;
  }
}

// The answer must not depend on how the request is split over reads, whether the cut falls in the
// token, the request line or the closing blank line.
TEST_F(WebServerTest, HeadSentOneBytePerWrite) {
  Client client(port_);
  ASSERT_TRUE(client.connected());
  for (char c : std::string("GET /agent/1/status HTTP/1.1\r\nHost: x\r\n\r\n")) {
    ASSERT_TRUE(client.Send(std::string(1, c)));
  }
  const Answer a = parse_answer(client.ReadToEnd());
  EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.body, "{\"state\":\"up\"}");
}

TEST_F(WebServerTest, ClientClosingMidHeadGetsNothingAndTheFailureIsLogged) {
  Client client(port_);
  ASSERT_TRUE(client.connected());
  client.Send("GET /agent/1/status HTTP/1.1\r\nHo");
  // Ends the input in the middle of a header name while keeping the reading side open, so the test
  // can see that no answer comes.
  client.EndSending();
  EXPECT_EQ(client.ReadToEnd(), "");
  // The record travels through the log socket, separately from the connection, so it may arrive
  // after the client has seen the close.
  const auto record = log_.WaitForText(
      "Exception caught serving application GET /agent/1: Couldn't read string.", 10s);
  ASSERT_TRUE(record);
  // The priority combines both parts: facility 3 times 8 plus severity 3 gives 27.
  EXPECT_EQ(record->priority, LOG_DAEMON | LOG_ERR);
}

TEST_F(WebServerTest, OverLongHeadAnswers431) {
  Client client(port_);
  ASSERT_TRUE(client.connected());
  // The 70000-byte header value alone exceeds the limit of 65536 bytes named in the log message.
  client.Send("GET /agent/1/status HTTP/1.1\r\nX: " + std::string(70000, 'v') + "\r\n\r\n");
  client.EndSending();
  const Answer a = parse_answer(client.ReadToEnd());
  EXPECT_EQ(a.status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(a.Header("Content-Length"), "0");
  EXPECT_TRUE(log_.WaitForText("Request head longer than 65536 bytes; answered 431.", 10s));
}

TEST_F(WebServerTest, DateHeaderIsNowInUtc) {
  // The header has a resolution of one second, so the answer is bracketed by two clock readings; a
  // second that turns over during the exchange does no harm.
  const std::time_t before = std::time(nullptr);
  const Answer a = parse_answer(Exchange("GET /agent/1/status HTTP/1.1\r\n\r\n"));
  const std::time_t after = std::time(nullptr);
  std::smatch m;
  const std::string date = a.Header("Date");
  ASSERT_TRUE(std::regex_match(date, m, kDate)) << date;
  std::tm tm{};
  ASSERT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr);
  // timegm takes the fields as UTC; mktime would shift them by the local time zone.
  const std::time_t when = timegm(&tm);
  EXPECT_GE(when, before);
  EXPECT_LE(when, after);
}

// Leaves the start of the agent to each test, which calls StartAgent with its own settings; the
// inherited SetUp would already have started one with the defaults.
class WebServerConfigTest : public WebServerTest {
 protected:
  void SetUp() override {}
};

TEST_F(WebServerConfigTest, StalledHeadAnswers408AfterTheConfiguredTime) {
  StartAgent("http_server.head_timeout_ms=300\n");
  Client client(port_);
  ASSERT_TRUE(client.connected());
  // The blank line that ends the head is never sent and the sending side stays open, so the
  // server's own time limit has to end the wait. At 300 ms it comes well before the client's 10 s
  // read limit.
  client.Send("GET /agent/1/status HTTP/1.1\r\n");
  const Answer a = parse_answer(client.ReadToEnd());
  EXPECT_EQ(a.status_line, "HTTP/1.1 408 Request Timeout");
  EXPECT_TRUE(log_.WaitForText("Request head not complete after 300 ms; answered 408.", 10s));
}

TEST_F(WebServerConfigTest, DisabledServerIsAnUnknownApplication) {
  StartAgent("http_server.enabled=false\n");
  // The token alone, without a line end, is enough to get this reply. It is plain text with no
  // HTTP head, so it is compared directly instead of going through parse_answer.
  EXPECT_EQ(Exchange("GET /agent/1"), "unknown application\n");
}

}  // namespace
