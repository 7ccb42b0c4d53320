// What Loggable really sends: the records syslog(3) delivers at /dev/log,
// and what reaches standard error.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "process_tree.h"
#include "syslog_capture.h"

namespace zan_test {
namespace {

using namespace std::chrono_literals;

struct ProbeRun {
  int status;
  std::string stdout_text;
  std::string stderr_text;
  pid_t pid;
};

ProbeRun RunProbe(SyslogCapture& log, std::vector<std::string> args,
                  std::map<std::string, std::string> env = {}) {
  SpawnOptions options;
  options.argv = {ZAN_LOG_PROBE};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.devlog = log.socket_path();
  options.env = std::move(env);
  ProcessTree tree(options);
  auto status = tree.WaitForExit(10s);
  EXPECT_TRUE(status.has_value());
  return {status.value_or(-1), tree.Stdout(), tree.Stderr(), tree.pid()};
}

TEST(Logging, SeverityMapsToDaemonPriorityWithIdentityAndPid) {
  struct Case {
    int severity;
    int priority;
  } cases[] = {{0, LOG_DEBUG}, {1, LOG_INFO}, {2, LOG_NOTICE}, {3, LOG_WARNING},
               {4, LOG_ERR},   {5, LOG_CRIT}, {9, LOG_ERR},    {-1, LOG_ERR}};
  SyslogCapture log;
  for (const Case& c : cases) {
    std::string text = "severity " + std::to_string(c.severity);
    ProbeRun run = RunProbe(log, {"message", std::to_string(c.severity), text});
    auto record = log.WaitForText(text, 5s);
    ASSERT_TRUE(record) << text;
    EXPECT_EQ(record->priority, LOG_DAEMON | c.priority) << text;
    EXPECT_EQ(record->identity, "ZANAgent");
    EXPECT_EQ(record->pid, run.pid);
  }
}

TEST(Logging, PercentSignsAreCarriedUnchanged) {
  SyslogCapture log;
  const std::string text = "100% done %s %n %%d";
  ProbeRun run = RunProbe(log, {"message", "1", text});
  EXPECT_TRUE(log.WaitForText(text, 5s));
  EXPECT_NE(run.stderr_text.find(text), std::string::npos);
}

TEST(Logging, MessageAlsoReachesStandardErrorButEmergencyDoesNot) {
  SyslogCapture log;
  ProbeRun message = RunProbe(log, {"message", "1", "to both"});
  ProbeRun emergency = RunProbe(log, {"emergency", "5", "to the log only"});
  ASSERT_TRUE(log.WaitForText("to both", 5s));
  auto record = log.WaitForText("to the log only", 5s);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->priority, LOG_DAEMON | LOG_CRIT);
  EXPECT_EQ(message.stderr_text, "ZANAgent[" + std::to_string(message.pid) + "]: to both\n");
  EXPECT_EQ(emergency.stderr_text, "");
}

// A session keeps one connection to the system log for all its records:
// every record still arrives, in order, with its own priority, and only the
// records of LogMessage reach standard error. The connection ends with the
// session.
TEST(Logging, SessionSharesOneConnectionAndClosesIt) {
  SyslogCapture log;
  ProbeRun run = RunProbe(log, {"session", "in session"});
  const std::string pid = std::to_string(run.pid);
  ASSERT_TRUE(log.WaitForText("in session 3", 5s));
  std::vector<std::pair<std::string, int>> got;
  for (const SyslogRecord& record : log.Records()) {
    if (record.text.rfind("in session", 0) == 0) {
      got.emplace_back(record.text, record.priority);
      EXPECT_EQ(record.pid, run.pid);
    }
  }
  const std::vector<std::pair<std::string, int>> expected = {
      {"in session 1", LOG_DAEMON | LOG_INFO},
      {"in session 2", LOG_DAEMON | LOG_CRIT},
      {"in session 3", LOG_DAEMON | LOG_ERR}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(run.stderr_text,
            "ZANAgent[" + pid + "]: in session 1\nZANAgent[" + pid + "]: in session 3\n");
  // One socket more (the log's) while the session lasts, none after it.
  EXPECT_EQ(run.stdout_text, "1 0\n");
}

TEST(Logging, ConsoleFileIsOpenedInAppendModeOrFallsBackToStandardError) {
  SyslogCapture log;
  TempDir dir;
  // A console file that exists already keeps its content.
  WriteFile(dir / "console.log", "earlier\n");
  WriteFile(dir / "file.conf", "console_file=" + (dir / "console.log") + "\n");
  ProbeRun to_file = RunProbe(log, {"console"}, {{"ZAN_AGENT_CONFIG_FILE", dir / "file.conf"}});
  EXPECT_EQ(to_file.stdout_text, "file\n");
  EXPECT_EQ(ReadFile(dir / "console.log"), "earlier\nprobe\n");

  // A directory cannot be opened for appending.
  WriteFile(dir / "dir.conf", "console_file=" + dir.path() + "\n");
  ProbeRun to_stderr = RunProbe(log, {"console"}, {{"ZAN_AGENT_CONFIG_FILE", dir / "dir.conf"}});
  EXPECT_EQ(to_stderr.stdout_text, "stderr\n");
  EXPECT_EQ(to_stderr.stderr_text, "probe\n");
  EXPECT_TRUE(log.Records().empty()) << "a console fallback logs nothing";

  // A link in the console file's place is not followed, and is logged.
  WriteFile(dir / "secret", "root only\n");
  ASSERT_EQ(symlink((dir / "secret").c_str(), (dir / "link.log").c_str()), 0);
  WriteFile(dir / "link.conf", "console_file=" + (dir / "link.log") + "\n");
  ProbeRun linked = RunProbe(log, {"console"}, {{"ZAN_AGENT_CONFIG_FILE", dir / "link.conf"}});
  EXPECT_EQ(linked.stdout_text, "stderr\n");
  EXPECT_EQ(ReadFile(dir / "secret"), "root only\n");
  EXPECT_TRUE(
      log.WaitForText("Console file " + (dir / "link.log") + " is a symbolic link; not used", 5s));
}

}  // namespace
}  // namespace zan_test
