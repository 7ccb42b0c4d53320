// The real zanagent advertising through the recording plug-in: what the
// plug-in is handed, in which order, how failures end the advertiser, and
// that the advertiser lives exactly as long as the agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "advertiser_test_util.h"
#include "agent_runner.h"
#include "loopback.h"
#include "process_tree.h"
#include "syslog_capture.h"

namespace zan_test {
namespace {

// One call the plug-in recorded: the calling process, then the words.
struct Call {
  pid_t pid;
  std::string text;  // "Advertise 1 TEST _zani._tcp 888 name=TEST port=888", "Delist 1"
  std::vector<std::string> words;
};

// Where the plug-in records; writable by every account.
class Record {
 public:
  Record() { chmod(dir_.path().c_str(), 0777); }
  std::string path() const { return dir_ / "calls"; }

  std::vector<Call> Calls() const {
    std::vector<Call> calls;
    std::istringstream lines(ReadFile(path()));
    for (std::string line; std::getline(lines, line);) {
      Call call;
      size_t blank = line.find(' ');
      call.pid = std::atoi(line.substr(0, blank).c_str());
      call.text = line.substr(blank + 1);
      std::istringstream words(call.text);
      for (std::string word; words >> word;) call.words.push_back(word);
      calls.push_back(call);
    }
    return calls;
  }

  // Waits until at least `count` calls are recorded.
  std::vector<Call> WaitFor(size_t count, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto calls = Calls();
      if (calls.size() >= count || std::chrono::steady_clock::now() >= deadline) return calls;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Waits until a call with exactly this text follows call number `after`.
  std::optional<size_t> WaitForText(const std::string& text, size_t after,
                                    std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto calls = Calls();
      for (size_t i = after; i < calls.size(); ++i) {
        if (calls[i].text == text) return i;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  TempDir dir_;
};

std::vector<std::string> Texts(const std::vector<Call>& calls, size_t from, size_t to) {
  std::vector<std::string> texts;
  for (size_t i = from; i < to && i < calls.size(); ++i) texts.push_back(calls[i].text);
  return texts;
}

std::map<std::string, std::string> PluginEnv(const std::string& plugin_dir, const Record& record,
                                             const Catalog& catalog) {
  return {{"LD_LIBRARY_PATH", plugin_dir},
          {"ZAN_ADVERTISER_RECORD", record.path()},
          {"QUARNCOM_CATALOG", catalog.path()}};
}

TEST(Advertiser, RenewsEveryInstanceInCatalogOrderAtEachRefresh) {
  Record record;
  Catalog catalog(Instance("beta", "2") + Instance("alpha", "1"));
  AgentRun agent({.config = AdvertiserConfig(FreeTcpPort(), "500"),
                  .env = PluginEnv(ZAN_RECORD_PLUGIN_DIR, record, catalog)});

  auto calls = record.WaitFor(6, 20s);
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(Texts(calls, 0, 6), (std::vector<std::string>{
                                    "Advertise 1 beta _zani._tcp 2 name=beta port=2",
                                    "Advertise 2 alpha _zani._tcp 1 name=alpha port=1", "Delist 1",
                                    "Delist 2", "Advertise 3 beta _zani._tcp 2 name=beta port=2",
                                    "Advertise 4 alpha _zani._tcp 1 name=alpha port=1"}));
  for (const Call& call : calls) EXPECT_EQ(call.pid, calls[0].pid) << "one advertiser";
  EXPECT_NE(calls[0].pid, agent.pid());

  // An instance removed from the catalog is withdrawn and not announced
  // again; with no instances a refresh only withdraws.
  catalog.Replace(Instance("alpha", "1"));
  size_t mark = record.Calls().size();
  // A refresh that announced alpha alone: alpha, then the next refresh's
  // Delist of that very handle.
  std::optional<size_t> alone;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!alone && std::chrono::steady_clock::now() < deadline) {
    calls = record.Calls();
    for (size_t i = mark; i + 1 < calls.size(); ++i) {
      if (calls[i].words[0] == "Advertise" && calls[i].words[2] == "alpha" &&
          calls[i - 1].words[0] == "Delist" && calls[i + 1].text == "Delist " + calls[i].words[1]) {
        alone = i;
        break;
      }
    }
    if (!alone) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(alone) << "no refresh announced alpha alone";

  catalog.Replace("");
  mark = record.Calls().size();
  // Wait for a refresh past the change: alpha's last handle is withdrawn
  // and nothing follows it until an instance is catalogued again.
  std::optional<size_t> last_delist;
  deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    calls = record.Calls();
    if (calls.back().words[0] == "Delist" && calls.size() > mark) {
      last_delist = calls.size() - 1;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(last_delist);
  catalog.Replace(Instance("gamma", "3"));
  auto gamma = record.WaitFor(*last_delist + 2, 20s);
  ASSERT_GE(gamma.size(), *last_delist + 2);
  EXPECT_EQ(gamma[*last_delist + 1].words[0], "Advertise");
  EXPECT_EQ(gamma[*last_delist + 1].words[2], "gamma")
      << "the refreshes without instances announced nothing";
}

TEST(Advertiser, HandsThePluginTheWholeRecord) {
  Record record;
  Catalog catalog(
      "[instance]\nname = TEST\nport = 888\ndirectory = /opt/quarn/test\n"
      "[instance]\nname = big\nport = 70000\n"
      "[instance]\ndirectory = /opt/quarn/anonymous\n"
      "[instance]\nname = caf\\u00E9 bar\nport = 65535\nnote = a=b\n");
  AgentRun agent({.config = AdvertiserConfig(FreeTcpPort(), ""),
                  .env = PluginEnv(ZAN_RECORD_PLUGIN_DIR, record, catalog)});
  auto calls = record.WaitFor(4, 20s);
  EXPECT_EQ(Texts(calls, 0, 4),
            (std::vector<std::string>{
                "Advertise 1 TEST _zani._tcp 888 directory=/opt/quarn/test name=TEST port=888",
                "Advertise 2 big _zani._tcp 4464 name=big port=70000",
                "Advertise 3 unknown _zani._tcp 1972 directory=/opt/quarn/anonymous name=unknown",
                "Advertise 4 caf\\xE9\\x20bar _zani._tcp 65535 name=caf\\xE9\\x20bar "
                "note=a\\x3Db port=65535"}));
}

// A plug-in that cannot serve, or an instance service that fails, ends the
// advertiser alone (logged, exit status 1); the agent serves on, and the
// next supervision cycle starts a new advertiser.
TEST(Advertiser, AFailureEndsTheAdvertiserAloneUntilTheNextCycle) {
  TempDir broken;
  WriteFile(broken / "libbonjouradvertiser.so", std::string(4096, 'x'));
  const struct {
    const char* what;
    std::string plugin_dir;
    std::string catalog;
    std::string message;
    size_t calls_before;
  } cases[] = {
      {"no Delist", ZAN_RECORD_NODELIST_PLUGIN_DIR, Instance("TEST", "888"),
       "Exception caught: Couldn't find function Delist", 1},
      {"unloadable plug-in", broken.path(), Instance("TEST", "888"),
       "Exception caught: Couldn't load library", 0},
      {"failing instance service", ZAN_RECORD_PLUGIN_DIR,
       "instance_service = fail\n" + Instance("TEST", "888"), "Unknown exception caught.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record record;
    Catalog catalog(c.catalog);
    SyslogCapture log;
    int port = FreeTcpPort();
    AgentRun agent({.config = AdvertiserConfig(port, "500"),
                    .syslog = &log,
                    .env = PluginEnv(c.plugin_dir, record, catalog)});
    auto failed = log.WaitForText(c.message, 20s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->priority, LOG_DAEMON | LOG_CRIT);
    EXPECT_NE(failed->pid, agent.pid()) << "logged by the advertiser";
    EXPECT_EQ(ExitCode(agent.tree().WaitForExit(failed->pid, 10s)), 1);
    EXPECT_EQ(Texts(record.Calls(), 0, 9),
              std::vector<std::string>(c.calls_before,
                                       "Advertise 1 TEST _zani._tcp 888 name=TEST port=888"));
    EXPECT_TRUE(WaitForTcpPort(port, 10s, "127.0.0.1")) << "the worker serves on";
    EXPECT_FALSE(agent.tree().HasExited(agent.pid()));

    // The next cycle starts a new advertiser, which fails the same way.
    auto worker = agent.WaitForWorker(agent.pid(), 10s);
    ASSERT_TRUE(worker);
    ASSERT_EQ(kill(*worker, SIGKILL), 0);
    auto again = log.WaitFor(
        [&](const SyslogRecord& r) { return r.text == c.message && r.pid != failed->pid; }, 20s);
    EXPECT_TRUE(again) << "a new advertiser after the restart";
  }
}

// SIGTERM to the daemon withdraws every announcement in force and ends the
// advertiser; a restarted worker keeps the advertiser that runs.
TEST(Advertiser, LivesExactlyAsLongAsTheDaemon) {
  Record record;
  Catalog catalog(Instance("beta", "2") + Instance("alpha", "1"));
  SyslogCapture log;
  AgentRun agent({.config = AdvertiserConfig(FreeTcpPort(), "500",
                                             "privileges.user=nobody\nprivileges.group=nogroup\n"),
                  .args = {},
                  .syslog = &log,
                  .env = PluginEnv(ZAN_RECORD_PLUGIN_DIR, record, catalog)});
  auto supervisor = agent.WaitForSupervisor(10s);
  ASSERT_TRUE(supervisor);
  auto first = record.WaitFor(2, 20s);
  ASSERT_GE(first.size(), 2u);
  const pid_t advertiser = first[0].pid;

  auto worker = agent.WaitForWorker(*supervisor, 10s);
  ASSERT_TRUE(worker);
  ASSERT_EQ(kill(*worker, SIGKILL), 0);
  ASSERT_TRUE(log.WaitForText("Restarting application server!!", 20s));
  ASSERT_TRUE(agent.WaitForWorker(*supervisor, 10s, *worker));
  // Two more refreshes after the restart, all by the same advertiser.
  size_t after_restart = record.Calls().size();
  auto later = record.WaitFor(after_restart + 8, 20s);
  ASSERT_GE(later.size(), after_restart + 8);
  std::set<pid_t> advertisers;
  for (const Call& call : later) advertisers.insert(call.pid);
  EXPECT_EQ(advertisers, std::set<pid_t>{advertiser}) << "no second advertiser";

  EXPECT_EQ(ExitCode(agent.Terminate(10s)), 0);
  EXPECT_EQ(ExitCode(agent.tree().WaitForExit(advertiser, 10s)), 0) << "an orderly end";
  EXPECT_TRUE(agent.tree().WaitForEmpty(10s));
  // Every announcement made was withdrawn, the last two at the end.
  std::multiset<std::string> advertised, delisted;
  auto calls = record.Calls();
  for (const Call& call : calls) {
    (call.words[0] == "Advertise" ? advertised : delisted).insert(call.words[1]);
  }
  EXPECT_EQ(advertised, delisted);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].words[0], "Delist");
  EXPECT_EQ(calls.back().words[0], "Delist");
}

}  // namespace
}  // namespace zan_test
