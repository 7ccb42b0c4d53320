// SIGTERM to the worker while connections are open: the worker ends, the
// parent restarts it after its pause, and the open connections, served by
// processes of the ended worker, end with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "appserver_test_util.h"

using namespace appserver_test;
using zan_test::AgentRun;
using zan_test::SyslogCapture;

namespace {

TEST(WorkerTermination, ParentRestartsTheWorkerWhoseOpenConnectionsEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string extra_config;
    // Logged by the worker itself; empty when SIGTERM simply kills it.
    std::string worker_message;
  } cases[] = {
      // Console mode keeps SIGTERM's default action.
      {"console mode", {"-c"}, "", ""},
      // Daemon mode: the listener's interrupt check ends the worker.
      {"daemon mode",
       {},
       "privileges.user=nobody\nprivileges.group=nogroup\n",
       "Application server terminated due to exception: "
       "Received termination signal. Shutting down."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyslogCapture log;
    int port = zan_test::FreeTcpPort();
    AgentRun agent(
        {.config = Config(port, "debug=true\nhttp_server.enabled=false\n" + c.extra_config),
         .args = c.args,
         .syslog = &log});
    ASSERT_TRUE(zan_test::WaitForTcpPort(port, 10s));
    pid_t supervisor = agent.pid();
    if (c.args.empty()) {
      auto found = agent.WaitForSupervisor(10s);
      ASSERT_TRUE(found);
      supervisor = *found;
    }
    auto worker = agent.WaitForWorker(supervisor, 10s);
    ASSERT_TRUE(worker);

    Client open(port);
    const std::string welcome = "Welcome to the Echo application.\n";
    ASSERT_EQ(open.Send("ZAN1ECHOAPPL"), true);
    ASSERT_EQ(open.Read(welcome.size()), welcome);

    ASSERT_EQ(kill(*worker, SIGTERM), 0);
    if (!c.worker_message.empty()) {
      auto ended = log.WaitForText(c.worker_message, 10s);
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->pid, *worker);
      EXPECT_EQ(ended->priority, kError);
    }
    ASSERT_TRUE(log.WaitForText("Application server died unexpectedly!!", 10s));
    ASSERT_TRUE(log.WaitForText("Restarting application server!!", 10s));
    auto restarted = agent.WaitForWorker(supervisor, 10s, *worker);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(Exchange(port, "ZAN1STATUSAP"), StatusReply());

    // The connection opened before the restart ended with its worker: what
    // it is sent now is not echoed, and the read ends at the close, not at
    // the client's receive timeout.
    open.Send("still there");
    char byte;
    const ssize_t n = read(open.fd(), &byte, 1);
    const int error = errno;
    EXPECT_TRUE(n == 0 || (n < 0 && error == ECONNRESET))
        << "read returned " << n << (n < 0 ? ": " + std::string(std::strerror(error)) : "");
  }
}

}  // namespace
