// The arbiter's named shared-memory objects outlive the agent's processes.
// A daemon that runs under an unprivileged account must not be kept from
// serving by objects that an earlier run left behind under another owner,
// and it removes its own objects when it stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "ArbiterClient.h"
#include "agent_runner.h"

namespace zan_test {
namespace {

using namespace std::chrono_literals;

bool Exists(const char* object) {
  struct stat st;
  return stat((std::string("/dev/shm") + object).c_str(), &st) == 0;
}

// The daemon on loopback only, its worker running as an unprivileged account.
AgentOptions DaemonAsNobody(int port, SyslogCapture* log) {
  return {.config = "application_server.port=" + std::to_string(port) +
                    "\napplication_server.interface_address=127.0.0.1\n"
                    "privileges.user=nobody\nprivileges.group=nogroup\n",
          .args = {},
          .syslog = log};
}

TEST(ArbiterCleanup, DaemonReplacesForeignLeftoversAndRemovesItsObjectsWhenItStops) {
  ASSERT_EQ(getuid(), 0u) << "daemon tests run as root";
  // Left behind by an earlier run as root: a held lock and a stale block,
  // neither of which the unprivileged worker could remove itself.
  for (const char* object : {"/AState", "/ZANAgentASLock"}) {
    int fd = shm_open(object, O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << object;
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);
  }

  SyslogCapture log;
  const int port = FreeTcpPort();
  AgentRun agent(DaemonAsNobody(port, &log));
  auto supervisor = agent.WaitForSupervisor(10s);
  ASSERT_TRUE(supervisor);
  ASSERT_TRUE(WaitForTcpPort(port, 10s));

  ArbiterClient client;
  EXPECT_EQ(client.Open(port, 5s), "") << "the worker made a block of its own";
  client.SendRaw(ConnectMsg("group", "member"));
  auto reply = client.Receive(2s);  // well inside the 5 s connection timeout
  EXPECT_FALSE(reply) << "a lone member gets no PeerPresent";
  EXPECT_FALSE(client.Closed()) << "the connect was accepted";
  client.SendRaw(DisconnectMsg("done"));
  client.WaitClosed(5s);

  auto status = agent.Terminate(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(Exists("/AState"));
  EXPECT_FALSE(Exists("/ZANAgentASLock"));
}

// Another local user who creates the arbiter's old object names (a held
// lock, a block of its own) while the agent runs disturbs neither the
// running worker nor the next one.
TEST(ArbiterCleanup, ObjectsSquattedByAnotherUserChangeNothing) {
  ASSERT_EQ(getuid(), 0u) << "daemon tests run as root";
  SyslogCapture log;
  const int port = FreeTcpPort();
  AgentRun agent(DaemonAsNobody(port, &log));
  auto supervisor = agent.WaitForSupervisor(10s);
  ASSERT_TRUE(supervisor);
  auto worker = agent.WaitForWorker(*supervisor, 10s);
  ASSERT_TRUE(worker);

  const pid_t squatter = fork();
  if (squatter == 0) {
    if (setgid(1) != 0 || setuid(1) != 0) _exit(2);  // daemon
    // A name that the agent's own account holds already is passed over;
    // every free one is taken.
    for (const char* object : {"/AState", "/ZANAgentASLock"}) {
      const int fd = shm_open(object, O_RDWR | O_CREAT, 0644);
      if (fd < 0 && errno == EACCES) continue;
      if (fd < 0 || ftruncate(fd, 4096) != 0) _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(squatter, &status, 0), squatter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto connects = [&] {
    ArbiterClient client;
    if (!client.Open(port, 10s).empty()) return false;
    client.SendRaw(ConnectMsg("group", "member") + KeepAliveMsg("k"));
    auto reply = client.Receive(10s);
    return reply && (*reply)[0] == std::string(1, '\x05');
  };
  // The worker exists; it may not be listening yet.
  ASSERT_TRUE(WaitForTcpPort(port, 15s));
  EXPECT_TRUE(connects()) << "the running worker";
  ASSERT_EQ(kill(*worker, SIGKILL), 0);
  auto next = agent.WaitForWorker(*supervisor, 15s, *worker);
  ASSERT_TRUE(next);
  ASSERT_TRUE(WaitForTcpPort(port, 15s));
  EXPECT_TRUE(connects()) << "the next worker";
  agent.Terminate(10s);
  shm_unlink("/AState");
  shm_unlink("/ZANAgentASLock");
}

}  // namespace
}  // namespace zan_test
