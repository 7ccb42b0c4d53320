// Clients that misbehave: the agent keeps serving the next well-formed
// client, and once the clients have gone no connection process is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <string>
#include <vector>

#include "appserver_test_util.h"

using namespace appserver_test;
using zan_test::AgentRun;

namespace {

constexpr int kFlood = 500;

// Opens `n` connections at once (non-blocking connects, completed together).
std::vector<int> OpenAtOnce(int port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(zan_test::ConnectTcp("127.0.0.1", port, SOCK_NONBLOCK));
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 10000);
    fcntl(fd, F_SETFL, 0);  // blocking from here on
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  return fds;
}

class MisbehavingClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = zan_test::FreeTcpPort();
    agent_ = std::make_unique<AgentRun>(
        zan_test::AgentOptions{.config = Config(port_, "debug=true\nhttp_server.enabled=false\n")});
    ASSERT_TRUE(zan_test::WaitForTcpPort(port_, 10s));
    auto worker = agent_->WaitForWorker(agent_->pid(), 10s);
    ASSERT_TRUE(worker);
    worker_ = *worker;
  }

  // The connection processes of the clients before are gone, a new client
  // is served, and its process ends too; the worker lives on.
  void ExpectServedAndNothingLeft() {
    auto none_left = [&] { return zan_test::ChildrenOf(worker_).empty(); };
    EXPECT_TRUE(listener_test::WaitFor(none_left, 60))
        << zan_test::ChildrenOf(worker_).size() << " connection processes left";
    EXPECT_EQ(Exchange(port_, "ZAN1STATUSAP"), StatusReply());
    EXPECT_TRUE(listener_test::WaitFor(none_left, 20))
        << zan_test::ChildrenOf(worker_).size() << " connection processes left";
    EXPECT_TRUE(zan_test::ProcessExists(worker_));
  }

  int port_ = 0;
  pid_t worker_ = -1;
  std::unique_ptr<AgentRun> agent_;
};

TEST_F(MisbehavingClientsTest, SilentClosingAndOversizedClients) {
  // Connects and sends nothing: it keeps its own process waiting, nobody else.
  Client silent(port_);
  // Closes at once.
  Client(port_).Close();
  EXPECT_EQ(Exchange(port_, "ZAN1STATUSAP"), StatusReply());

  // 3000 bytes to echo come back whole, in however many reads it takes.
  Client big(port_);
  big.Send("ZAN1ECHOAPPL");
  big.Read(std::string("Welcome to the Echo application.\n").size());
  std::string payload;
  for (int i = 0; i < 3000; ++i) payload += static_cast<char>('a' + i % 26);
  big.Send(payload);
  EXPECT_EQ(big.Read(payload.size()), payload);
  big.Close();

  silent.Close();
  ExpectServedAndNothingLeft();
}

TEST_F(MisbehavingClientsTest, FloodOfConnectionsAtOnce) {
  // Well-formed but all at once: beyond the live-process bound they wait in
  // the backlog, and every one is served.
  std::vector<int> clients = OpenAtOnce(port_, kFlood);
  for (int fd : clients) listener_test::SendAll(fd, "ZAN1STATUSAP");
  int served = 0;
  for (int fd : clients) {
    served += listener_test::ReadAll(fd) == StatusReply();
    close(fd);
  }
  EXPECT_EQ(served, kFlood);

  // Silent and all at once, then gone.
  clients = OpenAtOnce(port_, kFlood);
  for (int fd : clients) close(fd);
  ExpectServedAndNothingLeft();
}

}  // namespace

namespace {

// Clients that connect and say nothing hold a connection process each only
// until the request timeout: with more of them than there are processes,
// a status request is still answered once their time is up.
TEST(SilentClients, CannotStopTheServiceForLongerThanTheRequestTimeout) {
  constexpr int kSilent = 300;
  constexpr int kTimeoutSeconds = 2;
  // Room for a loaded machine's forks; without the timeout there is no
  // answer at all for as long as the silent clients stay.
  constexpr int kSlackSeconds = 5;
  const int port = zan_test::FreeTcpPort();
  AgentRun agent({.config = Config(port,
                                   "http_server.enabled=false\n"
                                   "application_server.request_timeout=" +
                                       std::to_string(kTimeoutSeconds) + "\n")});
  ASSERT_TRUE(zan_test::WaitForTcpPort(port, 10s));
  std::vector<int> silent = OpenAtOnce(port, kSilent);
  // Every process is taken (or about to be): the request waits behind them.
  const auto start = std::chrono::steady_clock::now();
  Client client(port);
  ASSERT_TRUE(client.connected());
  timeval limit{kTimeoutSeconds + 1 + kSlackSeconds, 0};
  setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  client.Send("ZAN1STATUSAP");
  EXPECT_EQ(client.Read(StatusReply().size()), StatusReply())
      << "no answer after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
             .count()
      << " ms";
  for (int fd : silent) close(fd);
}

// A client that gives up on its token is logged once, and closed.
TEST(SilentClients, AreLoggedOnceEach) {
  zan_test::SyslogCapture log;
  const int port = zan_test::FreeTcpPort();
  AgentRun agent({.config = Config(port,
                                   "http_server.enabled=false\n"
                                   "application_server.request_timeout=1\n"),
                  .syslog = &log});
  ASSERT_TRUE(zan_test::WaitForTcpPort(port, 10s));
  Client silent(port);
  EXPECT_EQ(silent.ReadToEnd(), "");
  const std::string gaveUp = "No application token within 1000 ms; connection closed";
  ASSERT_TRUE(log.WaitForText(gaveUp, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.WithText(gaveUp).size(), 1u);
}

// Bytes from a client reach the system log escaped: a token cannot break a
// record into lines or forge one.
TEST(HostileTokens, AreLoggedEscaped) {
  zan_test::SyslogCapture log;
  const int port = zan_test::FreeTcpPort();
  AgentRun agent({.config = Config(port, "http_server.enabled=false\n"), .syslog = &log});
  ASSERT_TRUE(zan_test::WaitForTcpPort(port, 10s));
  EXPECT_EQ(Exchange(port, std::string("ZAN\n<3>x\\\x01\x7f\xff", 12)), kUnknown);
  EXPECT_TRUE(log.WaitForText("Serving application: ZAN\\x0a<3>x\\\\\\x01\\x7f\\xff", 10s));
}

}  // namespace
