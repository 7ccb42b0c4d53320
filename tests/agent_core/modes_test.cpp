// The command-line modes: version, console mode and user mode, and the
// properties every supervising process publishes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "agent_test_util.h"

namespace zan_test {
namespace {

// Runs the agent with different arguments or configurations and compares the outcome in the
// captured system log, standard error, the status file and the process tree. A SyslogCapture is
// created before the AgentRun that points at it, so it is there for the agent's first record and
// is destroyed after the agent. Tests that kill a worker first wait for the TCP port to open.
// Checks that something was not logged come after an exit, a sleep or another awaited event,
// because an absence proves nothing while the agent is still starting.
bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(VersionOption, PrintsTheVersionWhateverFollows) {
  // The second case puts "-c" behind "-v": were it honoured, the agent would keep supervising and
  // the wait for exit would time out.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-v"}, {"-v", "extra", "-c"}}) {
    SyslogCapture log;
    AgentRun agent({.config = TestConfig(FreeTcpPort()), .args = args, .syslog = &log});
    EXPECT_EQ(ExitCode(agent.tree().WaitForExit(10s)), 0);
    EXPECT_EQ(agent.tree().Stdout(), "ZAN Agent. Version: 2015.2.5.953.1\n");
    EXPECT_EQ(agent.tree().Stderr(), "");
    // An empty process tree shows that no child was left running, so the log read next can gain no
    // later record.
    EXPECT_TRUE(agent.tree().WaitForEmpty(5s));
    EXPECT_TRUE(log.Records().empty());
  }
}

TEST(ConsoleMode, SupervisesWithoutDetachingAndKeepsTheParentOffTheTerminal) {
  // Only the first argument counts: "-c -u" is console mode.
  SyslogCapture log;
  int port = FreeTcpPort();
  AgentRun agent({.config = TestConfig(port), .args = {"-c", "-u"}, .syslog = &log});
  ASSERT_TRUE(WaitForTcpPort(port, 10s));
  auto supervisor = agent.WaitForSupervisor(5s);
  ASSERT_TRUE(supervisor);
  EXPECT_EQ(*supervisor, agent.pid()) << "no fork before supervising";
  EXPECT_EQ(ProcStatusField(agent.pid(), "Uid"), "0 0 0 0") << "no privilege drop";
  // The key must be missing altogether; a value such as "no" would fail as well.
  EXPECT_EQ(agent.Status().count("daemonized"), 0u);
  EXPECT_TRUE(log.WithText("Starting in user mode.").empty());

  // LogMessage texts reach both the log and the terminal.
  auto starting = log.WaitForText("Starting", 5s);
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->priority, LOG_DAEMON | LOG_NOTICE);
  EXPECT_TRUE(Contains(agent.tree().Stderr(),
                       "ZANAgent[" + std::to_string(agent.pid()) + "]: ZANAgent starting up\n"));

  // The parent's supervision messages go to the system log only.
  auto worker = agent.WaitForWorker(agent.pid(), 5s);
  ASSERT_TRUE(worker);
  // SIGKILL cannot be caught, so the worker has no chance to report its own end and the message
  // awaited next must come from its parent.
  kill(*worker, SIGKILL);
  auto died = log.WaitForText("Application server died unexpectedly!!", 10s);
  ASSERT_TRUE(died);
  EXPECT_EQ(died->priority, kCritical);
  EXPECT_FALSE(Contains(agent.tree().Stderr(), "died unexpectedly"));

  // Without a SIGTERM handler the signal ends the parent at once and the
  // status file keeps its content.
  auto status = agent.Terminate(10s);
  ASSERT_TRUE(status);
  // A handler that cleaned up and called exit would yield WIFEXITED instead, so this also proves
  // that the default action was in force.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  EXPECT_EQ(agent.Status().at("running"), "yes");
}

TEST(UserMode, RunsOneWorkerThatIsNeitherWatchedNorRestarted) {
  SyslogCapture log;
  int port = FreeTcpPort();
  AgentRun agent({.config = TestConfig(port), .args = {"-u"}, .syslog = &log});
  ASSERT_TRUE(WaitForTcpPort(port, 10s));
  auto started = log.WaitForText("Starting in user mode.", 5s);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->priority, LOG_DAEMON | LOG_INFO);
  EXPECT_EQ(started->pid, agent.pid());
  EXPECT_TRUE(Contains(agent.tree().Stderr(), "]: Starting in user mode.\n"));
  auto status = agent.Status();
  EXPECT_EQ(status["pid"], std::to_string(agent.pid()));
  EXPECT_EQ(status["running"], "yes");
  EXPECT_EQ(status.count("daemonized"), 0u);

  auto worker = agent.WaitForWorker(agent.pid(), 5s);
  ASSERT_TRUE(worker);
  kill(*worker, SIGKILL);
  std::this_thread::sleep_for(3500ms);  // longer than the first restart pause
  EXPECT_TRUE(log.WithText("Application server died unexpectedly!!").empty());
  // A killed child that nobody has waited for still counts as a child, so the list holds exactly
  // the old pid. A restarted worker would add or substitute another.
  EXPECT_EQ(ChildrenOf(agent.pid()), std::vector<pid_t>{*worker}) << "no new worker";
  // The State field starts with a one-letter code followed by a description, hence the comparison
  // of the first character only.
  EXPECT_EQ(ProcStatusField(*worker, "State").substr(0, 1), "Z") << "left unreaped";
}

TEST(UserMode, StartFailuresEndWithExitOne) {
  // The two cases fail at different steps: the first on a line without "=" while the configuration
  // is parsed, the second when the status file is opened in a directory that does not exist.
  struct Case {
    std::string config;
    std::string message;
  } cases[] = {
      {"no equals sign\n",
       "Exception caught in user mode: Syntax error in configuration property file."},
      {"agent_status_file=/nonexistent/zan/status\n",
       "Exception caught in user mode: Failed to open status file /nonexistent/zan/status: No "
       "such file or directory"},
  };
  for (const Case& c : cases) {
    SyslogCapture log;
    AgentRun agent({.config = TestConfig(FreeTcpPort(), c.config), .args = {"-u"}, .syslog = &log});
    EXPECT_EQ(ExitCode(agent.tree().WaitForExit(10s)), 1) << c.message;
    auto record = log.WaitForText(c.message, 5s);
    ASSERT_TRUE(record) << c.message;
    // The exception is logged at info priority although the process exits with 1, so a filter on
    // error priority would not show it.
    EXPECT_EQ(record->priority, LOG_DAEMON | LOG_INFO);
    EXPECT_TRUE(agent.tree().WaitForEmpty(5s));
  }
}

TEST(ReportStatus, PublishesTheApplicationServerPropertiesOnlyWhenEnabled) {
  // The expected file is compared whole and its keys are in alphabetical order, so `lines`
  // precedes pid, running and version. With mirroring off the mirroring line is absent, not "off";
  // with the server disabled `lines` is empty and the file starts at pid.
  struct Case {
    const char* name;
    std::string config;
    std::string lines;  // the lines around pid and running
    bool enabled_message;
  } cases[] = {
      {"defaults", "",
       "application_server.interface_address=*\napplication_server.port=2188\nmirroring=on\n",
       true},
      {"mirroring off", "application_server.port=3000\nmirroring.enabled=false\n",
       "application_server.interface_address=*\napplication_server.port=3000\n", true},
      {"disabled", "application_server.enabled=false\n", "", false},
      {"only exactly true counts", "application_server.enabled=True\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyslogCapture log;
    // The configuration is passed without TestConfig, which takes a port: the defaults case has to
    // leave the port unset to see 2188 published.
    AgentRun agent({.config = c.config, .syslog = &log});
    ASSERT_TRUE(agent.WaitForSupervisor(10s));
    ASSERT_TRUE(log.WaitForText("ZANAgent starting up", 5s));
    // The properties are written after the worker's fork: wait (bounded) for
    // the expected content rather than for a moment.
    const std::string expected =
        c.lines + "pid=" + std::to_string(agent.pid()) + "\nrunning=yes\nversion=2015.2.5.953.1\n";
    std::string content;
    // Leaves the loop as soon as the whole file matches, polling every 20 ms. After 10 s the last
    // content read goes to the comparison below, so a failure shows what the file really held.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      content = ReadFile(agent.status_path());
      if (content == expected) break;
    }
    EXPECT_EQ(content, expected);
    if (c.enabled_message) {
      EXPECT_TRUE(log.WaitForText("Application server enabled.", 5s));
    }
    // Waiting for the text proves at least one record; the count also rules out a second one, and
    // any at all when the server is disabled.
    EXPECT_EQ(log.WithText("Application server enabled.").size(), c.enabled_message ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zan_test
