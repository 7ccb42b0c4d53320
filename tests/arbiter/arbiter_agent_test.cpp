// The arbiter through the running agent: each mirror-group member is a
// process of its own with a real TCP connection; the agent's system log is
// captured.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ArbiterClient.h"
#include "agent_runner.h"
#include "process_tree.h"
#include "syslog_capture.h"

namespace zan_test {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

class ArbiterAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log_ = new SyslogCapture;
    port_ = FreeTcpPort();
    agent_ = new AgentRun({.config = "application_server.port=" + std::to_string(port_) +
                                     "\nhttp_server.enabled=false\n",
                           .syslog = log_});
    ASSERT_TRUE(WaitForTcpPort(port_, 10s));
    auto supervisor = agent_->WaitForSupervisor(10s);
    ASSERT_TRUE(supervisor);
    supervisor_ = *supervisor;
    auto worker = agent_->WaitForWorker(supervisor_, 10s);
    ASSERT_TRUE(worker);
    worker_ = *worker;
  }

  static void TearDownTestSuite() {
    delete agent_;
    delete log_;
    agent_ = nullptr;
    log_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(nullptr, agent_);
    log_->Clear();
  }

  // After every test: every member has gone, so no connection process may
  // be left.
  void TearDown() override {
    members_.clear();
    EXPECT_TRUE(WaitIdle()) << "connection processes left behind";
  }

  static bool WaitIdle(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (!ChildrenOf(worker_).empty()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  MemberProcess& NewMember() {
    members_.push_back(std::make_unique<MemberProcess>(port_));
    EXPECT_EQ("", members_.back()->open_error());
    return *members_.back();
  }

  // A member connected to `group` as `name`, its PeerPresent messages read.
  MemberProcess& Connected(const std::string& group, const std::string& name) {
    MemberProcess& m = NewMember();
    m.Connect(group, name);
    return m;
  }

  // KeepAlives until `expected` is among the answers; everything heard.
  static std::vector<Items> KeepAliveUntil(MemberProcess& m, const Items& expected,
                                           std::chrono::milliseconds timeout = 5s) {
    std::vector<Items> heard;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      for (Items& items : m.KeepAlive()) heard.push_back(std::move(items));
      if (std::find(heard.begin(), heard.end(), expected) != heard.end()) break;
      std::this_thread::sleep_for(50ms);
    }
    return heard;
  }

  static bool Logged(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    return log_->WaitForText(text, timeout).has_value();
  }

  static inline SyslogCapture* log_ = nullptr;
  static inline AgentRun* agent_ = nullptr;
  static inline int port_ = 0;
  static inline pid_t supervisor_ = -1;
  static inline pid_t worker_ = -1;
  std::vector<std::unique_ptr<MemberProcess>> members_;
};

TEST_F(ArbiterAgent, PresenceSignalsAndDisconnectReachThePeers) {
  MemberProcess& a = NewMember();
  MemberProcess& b = NewMember();
  MemberProcess& c = NewMember();
  EXPECT_THAT(a.Connect("presence", "a"), IsEmpty());
  EXPECT_THAT(b.Connect("presence", "b"), ElementsAre(PeerPresent("a")));
  EXPECT_THAT(c.Connect("presence", "c"), ElementsAre(PeerPresent("a"), PeerPresent("b")));
  // The same member name in another group is somebody else.
  MemberProcess& elsewhere = NewMember();
  EXPECT_THAT(elsewhere.Connect("presence2", "a"), IsEmpty());

  // Mail comes before the StillAlive that answers the KeepAlive.
  EXPECT_THAT(a.KeepAlive("x"),
              ElementsAre(PeerConnected("b"), PeerConnected("c"), StillAlive("x")));
  EXPECT_THAT(a.KeepAlive("x"), ElementsAre(StillAlive("x")));

  b.Send(SignalMsg(std::string("sig\0nal", 7)));
  EXPECT_THAT(b.ReceiveAll(300ms, 5s), ElementsAre(PeerConnected("c")));  // b's own mail
  c.Send(DisconnectMsg("bye"));
  EXPECT_THAT(c.ReceiveAll(300ms, 5s), ElementsAre(PeerSignal("b", std::string("sig\0nal", 7))));
  EXPECT_TRUE(c.WaitClosed());

  EXPECT_THAT(a.KeepAlive("y"), ElementsAre(PeerSignal("b", std::string("sig\0nal", 7)),
                                            PeerDisconnected("c", "bye"), StillAlive("y")));
  EXPECT_THAT(elsewhere.KeepAlive("z"), ElementsAre(StillAlive("z")));

  // Disconnect freed c's slot: the same names start afresh.
  MemberProcess& c2 = NewMember();
  EXPECT_THAT(c2.Connect("presence", "c"), ElementsAre(PeerPresent("a"), PeerPresent("b")));
  EXPECT_THAT(c2.KeepAlive("k"), ElementsAre(StillAlive("k")));
  EXPECT_THAT(log_->Records(),
              Not(Contains(::testing::Field(&SyslogRecord::text,
                                            ::testing::HasSubstr("Arbiter client error")))));
}

TEST_F(ArbiterAgent, MessagesAreFramedIndependentlyOfWrites) {
  MemberProcess& a = Connected("framing", "a");
  MemberProcess& b = NewMember();
  // A Connect in two writes, split inside the member name.
  const std::string connect = ConnectMsg("framing", "member-b");
  b.Send(connect.substr(0, connect.size() - 3));
  EXPECT_FALSE(b.Receive(300ms));
  b.Send(connect.substr(connect.size() - 3));
  EXPECT_THAT(b.ReceiveAll(300ms, 5s), ElementsAre(PeerPresent("a")));

  // A KeepAlive and a Signal in one write are two events, in order.
  b.Send(KeepAliveMsg("1") + SignalMsg("2"));
  EXPECT_THAT(b.ReceiveAll(300ms, 5s), ElementsAre(StillAlive("1")));
  EXPECT_THAT(b.KeepAlive("sync"), ElementsAre(StillAlive("sync")));
  EXPECT_THAT(a.KeepAlive(),
              ElementsAre(PeerConnected("member-b"), PeerSignal("member-b", "2"), StillAlive("k")));
}

TEST_F(ArbiterAgent, SilenceBeyondTheConnectionTimeoutLosesTheMember) {
  MemberProcess& mute = NewMember();  // sends the token and nothing more
  MemberProcess& watcher = Connected("timeouts", "watcher");
  watcher.Send(ConfigureMsg("ConnectionTimeout", "30000"));
  MemberProcess& patient = Connected("timeouts", "patient");
  patient.Send(ConfigureMsg("ConnectionTimeout", "15000"));
  // Values that leave the default time-out (5 s).
  const char* const lost[] = {"0", "-5", "abc"};
  for (const char* value : lost) {
    MemberProcess& m = Connected("timeouts", std::string("t") + value);
    m.Send(ConfigureMsg("ConnectionTimeout", value));
  }
  const auto silent_since = Clock::now();
  // The watcher asks for its mail until it has heard of all three losses.
  std::vector<Items> seen;
  auto heard_all = [&] {
    return std::all_of(std::begin(lost), std::end(lost), [&](const char* value) {
      return std::find(seen.begin(), seen.end(), PeerLost(std::string("t") + value)) != seen.end();
    });
  };
  for (const auto deadline = silent_since + 30s; !heard_all() && Clock::now() < deadline;) {
    for (Items& items : watcher.KeepAlive("w")) {
      if (items != StillAlive("w")) seen.push_back(std::move(items));
    }
    if (!heard_all()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(7u, seen.size());  // 4 connected, 3 lost: nothing of the mute one
  for (const char* value : lost) {
    EXPECT_THAT(seen, Contains(PeerLost(std::string("t") + value))) << value;
  }
  EXPECT_TRUE(Logged("Arbiter client error: Message read failed."));
  EXPECT_TRUE(mute.WaitClosed(5s));  // never connected, so nobody hears of it

  std::this_thread::sleep_until(silent_since + 10s);
  // Still there after 10 s of silence, mail waiting.
  std::vector<Items> mail = patient.KeepAlive("late");
  EXPECT_THAT(mail, Contains(PeerLost("tabc")));
  EXPECT_EQ(StillAlive("late"), mail.back());
  EXPECT_THAT(watcher.KeepAlive("w"), ElementsAre(StillAlive("w")));
}

// Every bad message ends the connection as lost: logged with its text, and
// announced to the peers when the member had connected.
TEST_F(ArbiterAgent, BadMessagesEndTheConnectionAsLost) {
  auto raw = [](std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out.push_back(static_cast<char>(b));
    return out;
  };
  const struct {
    const char* name;
    bool connect_first;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"garbage", false, "hello there\r\n", "Unrecognized protocol version."},
      {"sizeformat3", false, raw({1, 3, 1, 0, 0}), "Sizeformat is too large."},
      {"over4096", false, Encode({Code(2), std::string(4095, 'x')}), "Message too big."},
      {"noitems", false, Encode({}), "Received empty message"},
      {"longtype", false, Encode({std::string(2, '\0'), "g", "m"}), "Message type is too long"},
      {"code5", false, Encode({Code(5), "x"}), "Unknown peer message code received"},
      {"code200", false, Encode({Code(200), "x"}), "Unknown peer message code received"},
      {"shortconnect", false, Encode({Code(0), "bad"}),
       "Wrong number of parameters in Connect message"},
      {"earlyconfigure", false, ConfigureMsg("ConnectionTimeout", "1"), "Unexpected CONFIGURE"},
      {"longname", false, ConnectMsg("bad", std::string(257, 'n')),
       "Tried to build a SizedArray with too many elements."},
      {"keepalive3", true, Encode({Code(2), "a", "b"}),
       "Wrong number of parameters in KeepAlive message"},
      {"configure2", true, Encode({Code(1), "ConnectionTimeout"}),
       "Wrong number of parameters in Configure message"},
      {"disconnect1", true, Encode({Code(3)}), "Wrong number of parameters in Disconnect message"},
      {"signal3", true, Encode({Code(4), "a", "b"}),
       "Wrong number of parameters in Signal message"},
      {"reconnect", true, ConnectMsg("bad", "again"), "Unexpected CONNECT"},
      {"hugesignal", true, SignalMsg(std::string(1010, 's')),
       "Tried to build a SizedArray with too many elements."},
      {"over4096connected", true, Encode({Code(4), std::string(4095, 'x')}), "Message too big."},
  };
  MemberProcess& watcher = Connected("bad", "watcher");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    MemberProcess m(port_);
    ASSERT_EQ("", m.open_error());
    if (c.connect_first) m.Connect("bad", c.name);
    m.Send(c.bytes);
    EXPECT_TRUE(m.WaitClosed());
    EXPECT_TRUE(Logged("Arbiter client error: " + c.error));
    if (c.connect_first) {
      EXPECT_THAT(watcher.KeepAlive(),
                  ElementsAre(PeerConnected(c.name), PeerLost(c.name), StillAlive("k")));
    } else {
      EXPECT_THAT(watcher.KeepAlive(), ElementsAre(StillAlive("k")));
    }
  }
  // A member that just goes away is lost too.
  {
    MemberProcess m(port_);
    m.Connect("bad", "vanishing");
    m.Close();
    EXPECT_TRUE(Logged("Arbiter client error: Message read failed."));
  }
  std::vector<Items> heard = KeepAliveUntil(watcher, PeerLost("vanishing"));
  EXPECT_THAT(heard, Contains(PeerLost("vanishing")));
  EXPECT_EQ(PeerConnected("vanishing"), heard.front());
}

TEST_F(ArbiterAgent, AFloodOfConnectsFillsAll64SlotsAndNoMore) {
  ASSERT_TRUE(WaitIdle());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<MemberProcess>> flood;
    for (int i = 0; i < 64; ++i) {
      flood.push_back(std::make_unique<MemberProcess>(port_));
      MemberProcess& m = *flood.back();
      ASSERT_EQ("", m.open_error());
      std::string name = "m";
      name += std::to_string(i);
      m.Send(ConnectMsg("flood" + std::to_string(round), name) +
             ConfigureMsg("ConnectionTimeout", "60000"));
      ASSERT_EQ(StillAlive(name), m.KeepAlive(name).back());
    }
    log_->Clear();
    MemberProcess extra(port_);
    extra.Send(ConnectMsg("flood", "one-too-many"));
    EXPECT_TRUE(extra.WaitClosed());
    EXPECT_TRUE(Logged("Arbiter client error: Arbiter state is out of free slots."));
    // The names of a slot in use share it even with the table full (the
    // last member's: the earlier ones, which read none of the 63 arrivals,
    // have to reconnect).
    MemberProcess twin(port_);
    twin.Send(ConnectMsg("flood" + std::to_string(round), "m63"));
    EXPECT_EQ(StillAlive("twin"), twin.KeepAlive("twin").back());
    twin.Send(DisconnectMsg("done"));  // frees the shared slot
    EXPECT_TRUE(twin.WaitClosed());
    // The others are served all along.
    EXPECT_EQ(StillAlive("still"), flood[62]->KeepAlive("still").back());
    flood.clear();
    // Every slot comes back once its connection has ended.
    EXPECT_TRUE(WaitIdle());
  }
}

TEST_F(ArbiterAgent, AMemberThatStopsReadingHoldsUpNobody) {
  MemberProcess& talker = Connected("stall", "talker");
  MemberProcess& listener = Connected("stall", "listener");
  members_.push_back(std::make_unique<MemberProcess>(port_, 4096));
  MemberProcess& sleeper = *members_.back();
  sleeper.Connect("stall", "sleeper");
  talker.Send(ConfigureMsg("ConnectionTimeout", "30000"));
  listener.Send(ConfigureMsg("ConnectionTimeout", "30000"));
  sleeper.Send(ConfigureMsg("ConnectionTimeout", "30000"));
  talker.ReceiveAll();
  listener.ReceiveAll();
  sleeper.ReceiveAll();

  // The sleeper asks for its mail again and again but reads none of it,
  // while the talker keeps signalling and the listener keeps reading.
  const std::string text(900, 't');
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 31; ++i) talker.Send(SignalMsg(text + std::to_string(i)));
    talker.KeepAlive();  // all 31 are posted
    sleeper.Send(KeepAliveMsg("zz"));
    std::vector<Items> heard = listener.KeepAlive("l");
    ASSERT_EQ(StillAlive("l"), heard.back()) << round;
    EXPECT_EQ(32u, heard.size());  // the 31 signals of the round, in order
    EXPECT_EQ(PeerSignal("talker", text + "30"), heard[30]);
  }
  talker.ReceiveAll();
  // Read late, the sleeper's messages are whole: writes that the connection
  // took only in part were completed.
  std::vector<Items> late = sleeper.ReceiveAll(1s);
  ASSERT_FALSE(late.empty());
  for (const Items& items : late) {
    ASSERT_GE(items.size(), 2u);
    if (items[0] == Code(8)) {
      EXPECT_EQ(text, items[2].substr(0, 900));
    }
  }
}

// Members that connect and vanish at once, from many clients at a time,
// never leave a slot behind: afterwards all 64 can be taken again.
TEST_F(ArbiterAgent, ChurnLeavesNoSlotBehind) {
  ASSERT_TRUE(WaitIdle());
  constexpr int kClients = 8;
  const auto end = Clock::now() + 8s;
  std::vector<std::thread> churners;
  for (int c = 0; c < kClients; ++c) {
    churners.emplace_back([this, c, end] {
      for (int i = 0; Clock::now() < end; ++i) {
        MemberProcess m(port_);
        // Gone without a word, after the connect or in the middle of it.
        m.Send(ConnectMsg("churn", "c" + std::to_string(c) + "-" + std::to_string(i % 4)));
        if (i % 2 == 0) m.KeepAlive();
      }
    });
  }
  for (std::thread& t : churners) t.join();
  ASSERT_TRUE(WaitIdle(30s));
  std::vector<std::unique_ptr<MemberProcess>> all;
  for (int i = 0; i < 64; ++i) {
    all.push_back(std::make_unique<MemberProcess>(port_));
    std::string name = "after" + std::to_string(i);
    all.back()->Send(ConnectMsg("churned", name));
    ASSERT_EQ(StillAlive(name), all.back()->KeepAlive(name).back()) << "slot " << i;
  }
}

// Stays last: it restarts the worker.
TEST_F(ArbiterAgent, AWorkerRestartBeginsWithAnEmptyTable) {
  MemberProcess& before = Connected("restart", "before");
  before.Send(ConfigureMsg("ConnectionTimeout", "60000"));
  ASSERT_EQ(0, kill(worker_, SIGKILL));
  // Its connection ends with the worker that served it.
  EXPECT_TRUE(before.WaitClosed());
  auto worker = agent_->WaitForWorker(supervisor_, 15s, worker_);
  ASSERT_TRUE(worker);
  worker_ = *worker;
  ASSERT_TRUE(WaitForTcpPort(port_, 10s));
  MemberProcess& after = NewMember();
  EXPECT_THAT(after.Connect("restart", "after"), IsEmpty());
  EXPECT_THAT(after.KeepAlive(), ElementsAre(StillAlive("k")));
}

}  // namespace
}  // namespace zan_test
