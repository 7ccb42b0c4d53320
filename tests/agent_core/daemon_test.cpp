// Daemon mode as root: detaching, privilege drop, the status file,
// supervision of the worker and termination.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agent_test_util.h"

namespace zan_test {
namespace {

using Clock = std::chrono::steady_clock;

// Group numbers differ between systems, so the tests look them up by name. An unknown name gives
// the highest gid_t value, which makes the later comparison fail instead of crashing on null.
gid_t Gid(const char* name) {
  const struct group* g = getgrnam(name);
  return g ? g->gr_gid : static_cast<gid_t>(-1);
}

// The Uid and Gid lines of /proc/PID/status hold the real, effective, saved and filesystem id.
// Expecting one number four times, as in "1 1 1 1", proves that no saved id is left to switch back
// with.
std::string Ids(unsigned id) {
  std::string s = std::to_string(id);
  return s + " " + s + " " + s + " " + s;
}

// True when some descriptor of `pid` leads to `path`.
bool HasOpen(pid_t pid, const std::string& path) {
  // Looks at descriptors 0 to 63 only; readlink fails for the closed ones, which are passed over.
  for (int fd = 0; fd < 64; ++fd) {
    char target[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // readlink writes no terminating zero, so the string is built from the returned length.
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
  }
  return false;
}

// Gives an empty string when the descriptor is closed or the process is gone.
std::string FdTarget(pid_t pid, int fd) {
  char target[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

TEST(DaemonMode, StartByNonRootFailsWithExitOneAndOnlyALogRecord) {
  // Only root can start the agent under another account, which the user setting below asks for.
  ASSERT_EQ(getuid(), 0u) << "daemon tests run as root";
  SyslogCapture log;
  AgentRun agent({.config = TestConfig(FreeTcpPort()),
                  .args = {},
                  .syslog = &log,
                  .user = std::make_pair(65534u, 65534u)});
  EXPECT_EQ(ExitCode(agent.tree().WaitForExit(10s)), 1);
  auto record = log.WaitForText("Exception caught: ZANAgent must be launched by root.", 5s);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->priority, kCritical);
  EXPECT_EQ(record->pid, agent.pid()) << "it fails before any fork";
  EXPECT_EQ(agent.tree().Stderr(), "");
  EXPECT_EQ(agent.tree().Stdout(), "");
  EXPECT_TRUE(agent.tree().WaitForEmpty(5s));
  // Checked after every process has ended, so a late creation of the file would be noticed too.
  struct stat st;
  EXPECT_NE(stat(agent.status_path().c_str(), &st), 0) << "no status file is created";
}

// The user and group list as configured, then the ids the processes must end up with.
struct DropCase {
  std::string user;
  std::string groups;
  unsigned uid;
  gid_t gid;
  std::string supplementary;
};

TEST(DaemonMode, DetachesAndRunsWithTheConfiguredUserAndGroups) {
  // The first group listed becomes the gid and the others the supplementary groups, so
  // "adm,daemon,sys" gives adm plus the numbers of daemon and sys. An unknown user falls back to
  // 65534 and the start goes on, whereas an unknown group ends it (see BadInput).
  const DropCase cases[] = {
      {"nobody", "nogroup", 65534, Gid("nogroup"), ""},
      {"daemon", "adm,daemon,sys", 1, Gid("adm"),
       std::to_string(Gid("daemon")) + " " + std::to_string(Gid("sys"))},
      {"zan_no_such_user", "bin", 65534, Gid("bin"), ""},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.groups);
    SyslogCapture log;
    int port = FreeTcpPort();
    AgentRun agent({.config = TestConfig(port, "privileges.user=" + c.user +
                                                   "\nprivileges.group=" + c.groups + "\n"),
                    .args = {},
                    .syslog = &log});
    EXPECT_EQ(ExitCode(agent.tree().WaitForExit(10s)), 0) << "the launcher exits at once";
    auto supervisor = agent.WaitForSupervisor(10s);
    ASSERT_TRUE(supervisor);
    auto worker = agent.WaitForWorker(*supervisor, 10s);
    ASSERT_TRUE(worker);
    // The supervisor is checked as well as the worker, since both must have given up root.
    for (pid_t pid : {*supervisor, *worker}) {
      EXPECT_EQ(ProcStatusField(pid, "Uid"), Ids(c.uid));
      EXPECT_EQ(ProcStatusField(pid, "Gid"), Ids(c.gid));
      EXPECT_EQ(ProcStatusField(pid, "Groups"), c.supplementary);
    }
    // getsid(0) is the session of the test program, which a detached daemon must have left.
    EXPECT_NE(getsid(*supervisor), getsid(0)) << "a session of its own";
    for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(FdTarget(*supervisor, fd), "/dev/null");
    EXPECT_TRUE(HasOpen(*supervisor, agent.console_path())) << "console file reopened";
    EXPECT_TRUE(HasOpen(*supervisor, agent.status_path()));

    // Compares the whole file, so an added, missing or reordered line fails. The pid in it must be
    // the supervisor's, not that of the launcher, which has already exited.
    EXPECT_EQ(ReadFile(agent.status_path()),
              "application_server.interface_address=127.0.0.1\napplication_server.port=" +
                  std::to_string(port) + "\ndaemonized=yes\npid=" + std::to_string(*supervisor) +
                  "\nrunning=yes\nversion=2015.2.5.953.1\n");
    struct stat st;
    ASSERT_EQ(stat(agent.status_path().c_str(), &st), 0);
    // The mask removes the file type but keeps the setuid, setgid and sticky bits, so those must
    // be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    auto starting = log.WaitForText("ZANAgent starting up", 5s);
    ASSERT_TRUE(starting);
    EXPECT_EQ(starting->pid, *supervisor);
  }
}

TEST(DaemonMode, DeadWorkerIsRestartedAfterDoublingPausesAndSigtermEndsTheParent) {
  SyslogCapture log;
  AgentRun agent({.config = TestConfig(FreeTcpPort(),
                                       "privileges.user=nobody\n"
                                       "privileges.group=nogroup\n"),
                  .args = {"-x"},  // anything but -v, -u, -c is daemon mode
                  .syslog = &log});
  auto supervisor = agent.WaitForSupervisor(10s);
  ASSERT_TRUE(supervisor);
  auto worker = agent.WaitForWorker(*supervisor, 10s);
  ASSERT_TRUE(worker);

  const std::string died = "Application server died unexpectedly!!";
  const std::string restarting = "Restarting application server!!";
  // First death: SIGKILL. Second: SIGTERM, which the worker reports itself.
  const int signals[] = {SIGKILL, SIGTERM};
  // The pause doubles from one death to the next, so the rounds depend on their order and on a
  // freshly started supervisor.
  const double pauses[] = {2.0, 4.0};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Drops the records of the round before, which have the same texts and would satisfy the waits
    // at once.
    log.Clear();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(*worker, signals[round]), 0);
    auto died_record = log.WaitForText(died, 10s);
    auto restart_record = log.WaitForText(restarting, 30s);
    ASSERT_TRUE(died_record && restart_record);
    for (const auto& r : {*died_record, *restart_record}) {
      EXPECT_EQ(r.priority, kCritical);
      EXPECT_EQ(r.pid, *supervisor);
    }
    // The pause lasts at least its length after the kill, and ends well
    // before the length it doubles to next.
    auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    // The lower bound counts from the kill, which comes before the pause, and the upper one from
    // the death record, which leaves out the time taken to notice the death. Round 0 must last at
    // least 2 s and less than 4 s, round 1 at least 4 s and less than 8 s.
    EXPECT_GE(seconds(restart_record->received - killed), pauses[round]);
    EXPECT_LT(seconds(restart_record->received - died_record->received), 2 * pauses[round]);
    auto next = agent.WaitForWorker(*supervisor, 10s, *worker);
    ASSERT_TRUE(next);
    EXPECT_NE(*next, *worker);
    // SIGKILL cannot be caught, so only the round with SIGTERM can have a message from the worker
    // itself.
    if (signals[round] == SIGTERM) {
      auto reported = log.WithText(
          "Application server terminated due to exception: Received termination signal. "
          "Shutting down.");
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(reported[0].pid, *worker);
      EXPECT_EQ(reported[0].priority, LOG_DAEMON | LOG_ERR);
    }
    // The next round, and the check after the loop, must aim at the worker that runs now.
    worker = next;
  }

  // Makes sure the termination message found below belongs to this shutdown.
  log.Clear();
  EXPECT_EQ(ExitCode(agent.Terminate(10s)), 0);
  auto record = log.WaitForText("Received termination signal. Shutting down.", 5s);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->priority, kCritical);
  EXPECT_EQ(record->pid, *supervisor);
  EXPECT_TRUE(agent.tree().WaitForEmpty(5s)) << "the worker is killed with the parent";
  EXPECT_FALSE(ProcessExists(*worker));
  struct stat st;
  ASSERT_EQ(stat(agent.status_path().c_str(), &st), 0);
  // The file stays in place but is emptied, which is how an ended agent differs from one that
  // never started, where no file exists.
  EXPECT_EQ(st.st_size, 0);
}

TEST(DaemonMode, SigtermDuringAPauseStillStartsTheNextWorkerAndThenEnds) {
  SyslogCapture log;
  AgentRun agent({.config = TestConfig(FreeTcpPort(),
                                       "privileges.user=nobody\n"
                                       "privileges.group=nogroup\n"),
                  .args = {},
                  .syslog = &log});
  auto supervisor = agent.WaitForSupervisor(10s);
  ASSERT_TRUE(supervisor);
  auto worker = agent.WaitForWorker(*supervisor, 10s);
  ASSERT_TRUE(worker);
  ASSERT_EQ(kill(*worker, SIGKILL), 0);
  auto died = log.WaitForText("Application server died unexpectedly!!", 10s);
  ASSERT_TRUE(died);
  // Sent once the death is logged, so that it arrives within the first pause of 2 s.
  ASSERT_EQ(kill(*supervisor, SIGTERM), 0);
  auto restarting = log.WaitForText("Restarting application server!!", 5s);
  ASSERT_TRUE(restarting);
  // Just under the 2 s of a first pause, so a pause that ran its full length would fail here.
  EXPECT_LT(std::chrono::duration<double>(restarting->received - died->received).count(), 1.9)
      << "the pause is cut short";
  EXPECT_EQ(ExitCode(agent.tree().WaitForExit(*supervisor, 10s)), 0);
  EXPECT_TRUE(log.WaitForText("Received termination signal. Shutting down.", 5s));
  // The supervisor logs this text at the start of each cycle: one record is from the first start,
  // the other from the cycle after the shortened pause.
  EXPECT_EQ(log.WithText("ZANAgent starting up").size(), 2u) << "a second cycle began";
  EXPECT_TRUE(agent.tree().WaitForEmpty(5s));
  EXPECT_EQ(ReadFile(agent.status_path()), "");
}

// One faulty start: empty args mean daemon mode and "-c" the console, and config is appended to
// the settings of TestConfig.
struct BadStart {
  const char* name;
  std::vector<std::string> args;
  std::string config;
  std::string message;
};

TEST(BadInput, StartEndsWithExitOneAndItsMessageAndLeavesNoProcess) {
  const std::string users = "privileges.user=nobody\n";
  // Begins with the closing quote of the group name, so each case supplies the opening quote and
  // the name as the agent read it.
  const std::string group_error = "' listed in privileges.group of /etc/zanagent/zanagent.conf";
  // The group list is split at commas and nothing is trimmed: "nogroup," ends in an empty name,
  // and "nogroup, daemon" asks for " daemon" with its blank, so both fail as unknown groups.
  // Syntax and status file errors are tried in both modes, since each must report them alike.
  const BadStart cases[] = {
      {"syntax error, daemon",
       {},
       "no equals sign\n",
       "Exception caught: Syntax error in configuration property file."},
      {"syntax error, console",
       {"-c"},
       "no equals sign\n",
       "Exception caught: Syntax error in configuration property file."},
      {"unknown group",
       {},
       users + "privileges.group=nogroup,zan_no_such_group\n",
       "Exception caught: Can't find group 'zan_no_such_group" + group_error},
      {"trailing comma",
       {},
       users + "privileges.group=nogroup,\n",
       "Exception caught: Can't find group '" + group_error},
      {"blank after comma",
       {},
       users + "privileges.group=nogroup, daemon\n",
       "Exception caught: Can't find group ' daemon" + group_error},
      {"status file, daemon",
       {},
       users + "agent_status_file=/nonexistent/zan/status\n",
       "Exception caught: Failed to open status file /nonexistent/zan/status: No such file or "
       "directory"},
      {"status file, console",
       {"-c"},
       "agent_status_file=/nonexistent/zan/status\n",
       "Exception caught: Failed to open status file /nonexistent/zan/status: No such file or "
       "directory"},
  };
  for (const BadStart& c : cases) {
    SCOPED_TRACE(c.name);
    SyslogCapture log;
    AgentRun agent({.config = TestConfig(FreeTcpPort(), c.config), .args = c.args, .syslog = &log});
    // Has to come first, because the exit statuses and the log are complete only when no process
    // is left.
    ASSERT_TRUE(agent.tree().WaitForEmpty(10s)) << "every process ends";
    auto exited = agent.tree().Exited();
    // In daemon mode more than one process may end, the launcher among them, so the statuses of
    // the whole tree are searched and exactly one must be 1.
    EXPECT_EQ(
        std::count_if(exited.begin(), exited.end(),
                      [](auto& e) { return WIFEXITED(e.second) && WEXITSTATUS(e.second) == 1; }),
        1)
        << "one process ends with status 1";
    auto record = log.WaitForText(c.message, 5s);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->priority, kCritical);
    EXPECT_EQ(agent.tree().Stderr(), "");
    auto all = log.Records();
    // That text opens each supervision cycle, so its absence shows that the start failed before
    // the first one.
    EXPECT_FALSE(std::any_of(all.begin(), all.end(), [](auto& r) {
      return r.text == "ZANAgent starting up";
    })) << "no worker was started";
  }
}

}  // namespace
}  // namespace zan_test
