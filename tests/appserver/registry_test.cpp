// Which tokens the running agent answers, by configuration. A registered
// token gets its application's own reply; any other gets "unknown
// application\n". Applications that are not part of the build yet are
// expected to be missing.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "appserver_test_util.h"

using namespace appserver_test;

namespace {

#if __has_include("InstanceQueryApplication.h")
// Checks which tokens the agent answers under three configurations. Flags set at compile time,
// from whether an application's header can be found, complete the set expected for the default
// configuration. The test then starts one agent per case, sends every token on a connection of its
// own and collects those not refused with kUnknown. Comparing whole sets catches a missing
// application as well as one that should be off.
constexpr bool kHaveQuery = true;
#else
constexpr bool kHaveQuery = false;
#endif
#if __has_include("MirrorApplication.h")
constexpr bool kHaveMirror = true;
#else
constexpr bool kHaveMirror = false;
#endif
#if __has_include("ArbiterApplication.h")
constexpr bool kHaveArbiter = true;
#else
constexpr bool kHaveArbiter = false;
#endif
#if __has_include("WebServerApplication.h")
constexpr bool kHaveWeb = true;
#else
constexpr bool kHaveWeb = false;
#endif

// Each token is 12 bytes long, counting the trailing blank of two of them. The lower-case one is
// in no expected set, so it fails the test if case is ever folded.
const char* const kTokens[] = {"ZAN1STATUSAP", "ZAN1QUERYINS", "ZAN1REMCTRL ", "ZAN1ARBITER ",
                               "GET /agent/1", "ZAN1ECHOAPPL", "ZAN1WHOAMIAP", "zan1statusap"};

TEST(RegisteredTokens, FollowTheConfiguration) {
  struct Case {
    const char* name;
    std::string config;  // after the port and address
    std::set<std::string> registered;
  } cases[] = {
      {"every key at its default", "", {"ZAN1STATUSAP"}},
      {"mirroring and web server off, debug on",
       "mirroring.enabled=false\nhttp_server.enabled=false\ndebug=true\n",
       {"ZAN1STATUSAP", "ZAN1ECHOAPPL", "ZAN1WHOAMIAP"}},
      {"only True in capitals",
       "mirroring.enabled=false\nhttp_server.enabled=false\ndebug=True\n",
       {"ZAN1STATUSAP"}},
  };
  // These inserts address the default case by index, so it must stay first in the array.
  if (kHaveQuery) cases[0].registered.insert("ZAN1QUERYINS");
  if (kHaveMirror) cases[0].registered.insert("ZAN1REMCTRL ");
  if (kHaveArbiter) cases[0].registered.insert("ZAN1ARBITER ");
  if (kHaveWeb) cases[0].registered.insert("GET /agent/1");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = zan_test::FreeTcpPort();
    zan_test::AgentRun agent({.config = "application_server.interface_address=127.0.0.1\n"
                                        "application_server.port=" +
                                        std::to_string(port) + "\n" + c.config});
    ASSERT_TRUE(zan_test::WaitForTcpPort(port, 10s));
    std::set<std::string> answered;
    for (const char* token : kTokens) {
      // Any reply other than kUnknown counts as answered, even an empty one.
      if (Exchange(port, token) != kUnknown) answered.insert(token);
    }
    EXPECT_EQ(answered, c.registered);
  }
}

}  // namespace
