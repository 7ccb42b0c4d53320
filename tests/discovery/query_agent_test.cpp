// "ZAN1QUERYINS" through the running agent: real TCP, the real runtime
// stand-in reading a catalog the test rewrites between requests (it is read
// afresh for every request), and the agent's system log captured.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent_runner.h"
#include "loopback.h"
#include "process_tree.h"
#include "syslog_capture.h"

namespace zan_test {
namespace {

using namespace std::chrono_literals;

const char kToken[] = "ZAN1QUERYINS";
const char kFailed[] = "Failed to process request.";
const char kCompleted[] = "Completed serving application: ZAN1QUERYINS";

// A codec message: version 1, size format `w`, little-endian counts.
std::string Frame(const std::vector<std::string>& items, int w = 2) {
  std::string out{'\x01', static_cast<char>(w)};
  auto put = [&out, w](size_t n) {
    for (int i = 0; i < w; ++i) out.push_back(static_cast<char>(n >> (8 * i) & 0xFF));
  };
  put(items.size());
  for (const std::string& item : items) {
    put(item.size());
    out += item;
  }
  return out;
}

const std::string kNotFound = Frame({"ERR", "instance not found"});

// Sends `bytes` on a new connection and returns everything the agent sends
// until it closes (reads give up after 10 s).
std::string Exchange(int port, const std::string& bytes, bool end_sending = false) {
  int fd = ConnectTcp("127.0.0.1", port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return "(no connection)";
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (end_sending) shutdown(fd, SHUT_WR);
  std::string got;
  char buffer[512];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<size_t>(n));
  close(fd);
  return got;
}

// One agent for the suite, mirroring on (so the query service is
// registered), its catalog in the suite's directory.
class QueryAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    log_ = new SyslogCapture;
    port_ = FreeTcpPort();
    agent_ = new AgentRun({.config = "application_server.interface_address=127.0.0.1\n"
                                     "application_server.port=" +
                                     std::to_string(port_) + "\nhttp_server.enabled=false\n",
                           .syslog = log_,
                           .env = {{"QUARNCOM_CATALOG", *dir_ / "catalog"}}});
    ASSERT_TRUE(WaitForTcpPort(port_, 10s));
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete log_;
    delete dir_;
  }

  // Replaces the catalog at once (a reader sees the old or the new one).
  static void Catalog(const std::string& text) {
    WriteFile(*dir_ / "catalog.new", text);
    ASSERT_EQ(std::rename((*dir_ / "catalog.new").c_str(), (*dir_ / "catalog").c_str()), 0);
  }

  // Queries with `request` after the token; returns the reply and tells in
  // `failed` whether the exchange logged "Failed to process request.".
  static std::string Query(const std::string& request, bool* failed = nullptr,
                           bool end_sending = false) {
    log_->Clear();
    std::string reply = Exchange(port_, kToken + request, end_sending);
    // The router logs the completion after Serve, so every line of the
    // exchange is in by then.
    EXPECT_TRUE(log_->WaitForText(kCompleted, 10s));
    if (failed != nullptr) *failed = !log_->WithText(kFailed).empty();
    return reply;
  }

  static TempDir* dir_;
  static SyslogCapture* log_;
  static int port_;
  static AgentRun* agent_;
};

TempDir* QueryAgent::dir_ = nullptr;
SyslogCapture* QueryAgent::log_ = nullptr;
int QueryAgent::port_ = 0;
AgentRun* QueryAgent::agent_ = nullptr;

const std::string kLongName(126, 'x');

const char kHost[] =
    "[instance]\nname = Alpha\nport = 1973\ndirectory = /opt/quarn/alpha\n"
    "[instance]\nname = ALPHA\nport = 2000\ndirectory = /opt/quarn/second\n"
    "[instance]\nport = 3000\ndirectory = /opt/quarn/unnamed\n"
    "[instance]\nport = 3001\ndirectory = /opt/quarn/unnamed2\n"
    "[instance]\nname = NoDir\nport = 4000\n"
    "[instance]\nname = EmptyDir\nport = 4001\ndirectory =\n"
    "[instance]\nname = NoPort\ndirectory = /opt/quarn/noport\n";

TEST_F(QueryAgent, AnswersFromTheInstanceDatabase) {
  Catalog(std::string(kHost) + "[instance]\nname = " + kLongName +
          "\nport = 126\ndirectory = /opt/quarn/long\n");
  struct Case {
    const char* what;
    std::string request;
    std::string reply;
    bool logged;
  } cases[] = {
      {"letter case differs; the first of two equal names answers", Frame({"aLPHA"}),
       Frame({"OK", "/opt/quarn/alpha", "1973"}), false},
      {"unknown matches the first unnamed instance", Frame({"Unknown"}),
       Frame({"OK", "/opt/quarn/unnamed", "3000"}), false},
      {"found without a directory", Frame({"nodir"}), kNotFound, false},
      {"found with an empty directory", Frame({"EMPTYDIR"}), kNotFound, false},
      {"no port attribute gives an empty item", Frame({"noport"}),
       Frame({"OK", "/opt/quarn/noport", ""}), false},
      {"a name that only begins another", Frame({"Alph"}), kNotFound, false},
      {"no such instance", Frame({"beta"}), kNotFound, false},
      {"a 126-byte name fills the 128 bytes allowed", Frame({kLongName}),
       Frame({"OK", "/opt/quarn/long", "126"}), false},
      {"size format 1 is understood too", Frame({"alpha"}, 1),
       Frame({"OK", "/opt/quarn/alpha", "1973"}), false},
      {"a 127-byte name is too long", Frame({kLongName + "x"}), kNotFound, true},
      {"two items", Frame({"Alpha", "Alpha"}), kNotFound, true},
      {"no items", Frame({}), kNotFound, true},
      {"an incomplete message", Frame({"Alpha"}).substr(0, 8), kNotFound, true},
      {"size format 4 is refused", Frame({"Alpha"}, 4), kNotFound, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool logged = false;
    EXPECT_EQ(Query(c.request, &logged), c.reply);
    EXPECT_EQ(logged, c.logged);
  }
  // The reply bytes themselves.
  EXPECT_EQ(kNotFound, std::string("\x01\x02\x02\x00\x03\x00"
                                   "ERR\x12\x00instance not found",
                                   29));
}

TEST_F(QueryAgent, RequestNeverSentIsNotFoundAndLogged) {
  Catalog(kHost);
  bool logged = false;
  EXPECT_EQ(Query("", &logged, /*end_sending=*/true), kNotFound);
  EXPECT_TRUE(logged);
  auto record = log_->WithText(kFailed);
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record[0].priority, LOG_DAEMON | LOG_ERR);
}

TEST_F(QueryAgent, NoInstancesAnswersNotFound) {
  Catalog("");
  EXPECT_EQ(Query(Frame({"unknown"})), kNotFound);
}

TEST_F(QueryAgent, FailingInstanceServiceSendsNoReplyAndTheAgentKeepsServing) {
  for (const char* broken : {"instance_service = fail\n", "instance_service = fail-after 1\n",
                             "[instance]\nname Alpha\n"}) {
    SCOPED_TRACE(broken);
    Catalog(std::string(broken) + kHost);
    bool logged = true;
    EXPECT_EQ(Query(Frame({"alpha"}), &logged), "");
    EXPECT_FALSE(logged);
    auto unknown = log_->WithText("Unknown Exception caught serving application ZAN1QUERYINS");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].priority, LOG_DAEMON | LOG_ERR);

    Catalog(kHost);
    EXPECT_EQ(Query(Frame({"alpha"})), Frame({"OK", "/opt/quarn/alpha", "1973"}));
  }
}

}  // namespace
}  // namespace zan_test
