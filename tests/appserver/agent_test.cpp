// The application server inside the running agent (console mode, debug
// applications on): token dispatch, the status reply, the diagnostic
// applications and the router's log lines.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "appserver_test_util.h"
#include "utlPBCCodec.h"

using namespace appserver_test;
using zan_test::AgentRun;
using zan_test::SyslogCapture;
using zan_test::SyslogRecord;

namespace {

class DebugAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log_ = new SyslogCapture();
    port_ = zan_test::FreeTcpPort();
    agent_ = new AgentRun(
        {.config = Config(port_, "debug=true\nhttp_server.enabled=false\n"), .syslog = log_});
    ASSERT_TRUE(zan_test::WaitForTcpPort(port_, 10s));
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete log_;
  }

  // Index of the first record from `pid` with `text`, or -1.
  static int IndexOf(const std::vector<SyslogRecord>& records, const std::string& text,
                     pid_t pid = -1) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].text == text && (pid < 0 || records[i].pid == pid)) return static_cast<int>(i);
    }
    return -1;
  }

  static SyslogCapture* log_;
  static AgentRun* agent_;
  static int port_;
};

SyslogCapture* DebugAgentTest::log_ = nullptr;
AgentRun* DebugAgentTest::agent_ = nullptr;
int DebugAgentTest::port_ = 0;

TEST_F(DebugAgentTest, StatusReplyIsTheVersionMessageAndNothingElse) {
  // Bytes after the token are never read and change nothing.
  for (std::string after : {"", "trailing bytes\n"}) {
    SCOPED_TRACE("after the token: " + after);
    std::string reply = Exchange(port_, "ZAN1STATUSAP" + after);
    EXPECT_EQ(reply, StatusReply());
    std::istringstream in(reply);
    std::vector<std::string> items;
    read_message(in, items, 2, 4096);
    EXPECT_EQ(items, (std::vector<std::string>{"Version", "2015.2.5.953.1"}));
  }
}

TEST_F(DebugAgentTest, TokensThatAreNotRegisteredGetUnknownApplication) {
  const std::string tokens[] = {
      "ZAN1NOSUCHAP",
      "zan1statusap",   // no case folding
      "ZAN1ARBITER\n",  // the blank is part of the token
      "ZAN1REMCTRL ",   // mirroring is off
      "GET /agent/1",   // the web server is off
      std::string("ZAN1\0TATUSAP", 12),
  };
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    EXPECT_EQ(Exchange(port_, token), kUnknown);
    // Bytes a log line cannot carry as they are come escaped.
    std::string shown;
    for (char c : token) {
      shown += c == '\n'   ? std::string("\\x0a")
               : c == '\0' ? std::string("\\x00")
                           : std::string(1, c);
    }
    ASSERT_TRUE(log_->WaitForText("Serving application: " + shown, 5s));
  }
  // An unknown token is logged as served, and nothing else.
  std::this_thread::sleep_for(200ms);
  int mentions = 0;
  for (const SyslogRecord& r : log_->Records()) {
    if (r.text.find("ZAN1NOSUCHAP") == std::string::npos) continue;
    ++mentions;
    EXPECT_EQ(r.text, "Serving application: ZAN1NOSUCHAP");
    EXPECT_EQ(r.priority, kInfo);
  }
  EXPECT_EQ(mentions, 1);
}

TEST_F(DebugAgentTest, TokenIsOnlyWhatTheClientSent) {
  // A token in two TCP segments still reaches its application.
  {
    Client client(port_);
    client.Send("ZAN1ST");
    std::this_thread::sleep_for(200ms);
    client.Send("ATUSAP");
    EXPECT_EQ(client.ReadToEnd(), StatusReply());
  }
  // A short token is never completed from anything but received bytes.
  struct Case {
    const char* name;
    std::string sent;
    bool end_sending;
  } cases[] = {
      {"closed after part of a token", "ZAN1STATUS", true},
      {"silent after part of a token", "ZAN1STATUS", false},
      {"closed at once", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.Send(c.sent);
    if (c.end_sending) client.EndSending();
    EXPECT_EQ(client.ReadToEnd(), kUnknown);
  }
  EXPECT_TRUE(log_->WaitForText("Serving application: ZAN1STATUS", 5s));
  EXPECT_TRUE(log_->WaitForText("Serving application: ", 5s));
}

TEST_F(DebugAgentTest, EchoReturnsEveryChunkUnchanged) {
  Client client(port_);
  client.Send("ZAN1ECHOAPPL");
  const std::string welcome = "Welcome to the Echo application.\n";
  EXPECT_EQ(client.Read(welcome.size()), welcome);
  const std::string chunks[] = {
      "hello", std::string("\0\x01\xff\r\n%s%n", 9),
      std::string(3000, 'x'),  // more than one read of the agent
  };
  for (const std::string& chunk : chunks) {
    client.Send(chunk);
    EXPECT_EQ(client.Read(chunk.size()), chunk);
  }
  client.EndSending();
  EXPECT_EQ(client.ReadToEnd(), "");

  // The client's close ends the exchange: an error line, then completion.
  auto completed = log_->WaitForText("Completed serving application: ZAN1ECHOAPPL", 5s);
  ASSERT_TRUE(completed);
  auto records = log_->Records();
  int error =
      IndexOf(records, "Exception caught serving application ZAN1ECHOAPPL: Couldn't read string.",
              completed->pid);
  ASSERT_GE(error, 0);
  EXPECT_EQ(records[error].priority, kError);
  EXPECT_LT(error, IndexOf(records, completed->text, completed->pid));
  EXPECT_EQ(completed->priority, kInfo);
}

TEST_F(DebugAgentTest, IdentityOverPlainTcpCannotAuthenticate) {
  EXPECT_EQ(Exchange(port_, "ZAN1WHOAMIAP"),
            "This is WhoAmI.\nI don't know who you are yet.\n"
            "Sorry, couldn't authenticate.\nDone.");
}

TEST_F(DebugAgentTest, RouterLogsEachConnectionInItsOwnProcess) {
  auto start =
      log_->WaitForText("Starting ApplicationServer on 127.0.0.1:" + std::to_string(port_), 5s);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->priority, kNotice);

  ASSERT_EQ(Exchange(port_, "ZAN1STATUSAP"), StatusReply());
  auto completed = log_->WaitForText("Completed serving application: ZAN1STATUSAP", 5s);
  ASSERT_TRUE(completed);
  auto records = log_->Records();
  int serving = IndexOf(records, "Serving application: ZAN1STATUSAP", completed->pid);
  ASSERT_GE(serving, 0);
  EXPECT_EQ(records[serving].priority, kInfo);
  EXPECT_EQ(completed->priority, kInfo);
  // Served by a connection process, not by the worker that listens.
  EXPECT_NE(completed->pid, start->pid);
}

}  // namespace
