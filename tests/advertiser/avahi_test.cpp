// The real zanagent with the Avahi plug-in it loads by default, against a
// real DNS-SD daemon: the test program moves itself into private network and
// mount namespaces (loopback only, with multicast), starts a message bus on
// the system bus path of its own /run and the daemon on it, and reads what
// an ordinary browser (avahi-browse) sees.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "advertiser_test_util.h"
#include "agent_runner.h"
#include "loopback.h"
#include "process_tree.h"
#include "syslog_capture.h"

namespace zan_test {
namespace {

// Every test changes the catalog or the DNS-SD daemon, then polls what the browser sees until it
// matches or time runs out. BrowseUntil repeats Browse, which turns the browser's lines into a map
// from service name to Seen. The suite's fixture sets up namespaces, bus and daemon once for all
// tests here, while each test has its own catalog, log and agent.
const char kBusSocket[] = "/run/dbus/system_bus_socket";

// What the browser reports for one service: its port and TXT strings.
struct Seen {
  // Kept as the browser's text, so it is compared as a string such as "4465".
  std::string port;
  // A set, so the order in which the daemon returns the TXT strings does not matter.
  std::set<std::string> txt;
  bool operator==(const Seen&) const = default;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Seen;
// a failed comparison then shows ports and strings instead of raw bytes.
void PrintTo(const Seen& seen, std::ostream* out) {
  *out << "port " << seen.port << " txt";
  for (const auto& s : seen.txt) *out << " " << s;
}

// "\"a=b\" \"c=d\"" -> {a=b, c=d}
std::set<std::string> TxtStrings(const std::string& field) {
  std::set<std::string> strings;
  // Takes the quotes in pairs: in "a=b" "c=d" the first pair is at 0 and 4 and yields a=b, and the
  // search goes on from 5 to the quote at 6. A field without quotes gives an empty set.
  for (size_t at = field.find('"'); at != std::string::npos;) {
    size_t end = field.find('"', at + 1);
    // An opening quote without a partner ends the scan, and the text after it is dropped.
    if (end == std::string::npos) break;
    strings.insert(field.substr(at + 1, end - at - 1));
    at = field.find('"', end + 1);
  }
  return strings;
}

// Services of type _zani._tcp the browser resolves now, by name.
std::map<std::string, Seen> Browse() {
  // -r resolves each service, -p prints fields split by semicolons, and -t makes the browser exit
  // after listing what it knows, without which the wait below would run out.
  ProcessTree browse({.argv = {"/usr/bin/avahi-browse", "-rpt", "_zani._tcp"}});
  // A browser that has not ended in time counts as having seen nothing.
  if (!browse.WaitForExit(20s)) return {};
  std::map<std::string, Seen> seen;
  std::istringstream lines(browse.Stdout());
  for (std::string line; std::getline(lines, line);) {
    // =;IFACE;PROTO;NAME;TYPE;DOMAIN;HOST;ADDRESS;PORT;TXT
    std::vector<std::string> fields;
    std::istringstream split(line);
    // The size is tested before the read, so the loop stops after nine fields and leaves the TXT
    // part in the stream.
    for (std::string field; fields.size() < 9 && std::getline(split, field, ';');) {
      fields.push_back(field);
    }
    std::string txt;
    // Reads to the end of the line rather than to a semicolon, so a TXT string that contains one
    // stays whole.
    std::getline(split, txt);
    // Only resolved entries start with "=" and carry a port; the "+" lines are shorter and are
    // skipped. A name reported twice keeps its last line.
    if (fields.size() == 9 && fields[0] == "=") seen[fields[3]] = {fields[8], TxtStrings(txt)};
  }
  return seen;
}

// Browses until `done` holds for what is seen, or `timeout` has passed.
template <typename Predicate>
std::map<std::string, Seen> BrowseUntil(Predicate done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto seen = Browse();
    // Checked only after a browse, so there is at least one, and the last result is returned even
    // on timeout; callers check it again and a failure shows what was really there.
    if (done(seen) || std::chrono::steady_clock::now() >= deadline) return seen;
    std::this_thread::sleep_for(200ms);
  }
}

// A new network namespace starts with its loopback down and without the multicast flag, and mDNS
// needs both.
bool LoopbackWithMulticast() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  // SIOCSIFFLAGS replaces the whole set of flags, so the new ones are added to those just read.
  request.ifr_flags |= IFF_UP | IFF_MULTICAST;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

// The tests share one bus and one daemon through the static members, so a test that stops the
// daemon must start it again before it ends.
class AvahiAdvertiser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Still one thread here: the namespaces can be left.
    ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << std::strerror(errno);
    // Mounts may be shared with the namespace this one was copied from; without making them
    // private, the tmpfs on /run could show up there too.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    // The fresh /run is empty, so the directories for the bus and the daemon have to be made next.
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    ASSERT_EQ(mkdir("/run/dbus", 0755), 0);
    ASSERT_EQ(mkdir("/run/avahi-daemon", 0755), 0);
    ASSERT_TRUE(LoopbackWithMulticast());
    // libdbus prefers this variable to its built-in system bus address.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", (std::string("unix:path=") + kBusSocket).c_str(), 1);

    files_ = new TempDir;
    chmod(files_->path().c_str(), 0755);
    // A system bus refuses name ownership and method calls unless a policy allows them. The daemon
    // must own its name and an agent running as nobody must reach it, hence the open policy.
    WriteFile(*files_ / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n  <type>system</type>\n"
              "  <listen>unix:path=" +
                  std::string(kBusSocket) +
                  "</listen>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                  "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
                  "  </policy>\n</busconfig>\n");
    // With one interface and IPv4 alone, a service is not reported once per interface and
    // protocol.
    WriteFile(*files_ / "avahi.conf",
              "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
              "[wide-area]\nenable-wide-area=no\n"
              "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
    daemon_log_ = new SyslogCapture;
    bus_ = new ProcessTree(
        {.argv = {"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (*files_ / "bus.conf")}});
    // Up to 500 waits of 20 ms, ten seconds in all; the DNS-SD daemon needs the bus socket to
    // exist before it starts.
    for (int i = 0; i < 500 && access(kBusSocket, F_OK) != 0; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(access(kBusSocket, F_OK), 0) << "the message bus did not start";
    StartDnssdDaemon();
  }

  static void TearDownTestSuite() {
    // Reverse order of creation: the daemon goes before the bus it is connected to and the log it
    // writes to.
    delete dnssd_;
    delete bus_;
    delete daemon_log_;
    delete files_;
  }

  // Starts the DNS-SD daemon and waits until browsing works.
  static void StartDnssdDaemon() {
    // Null on the first start, where delete does nothing; on a restart it is the process that
    // StopDnssdDaemon ended.
    delete dnssd_;
    // Without -D the daemon stays in the foreground, so dnssd_->pid() is the daemon itself and can
    // be signalled.
    dnssd_ = new ProcessTree({.argv = {"/usr/sbin/avahi-daemon", "--no-drop-root", "--no-chroot",
                                       "--no-rlimits", "-f", *files_ / "avahi.conf"},
                              .devlog = daemon_log_->socket_path()});
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      // Only the exit status matters here: the browser fails while it cannot reach the daemon.
      ProcessTree probe({.argv = {"/usr/bin/avahi-browse", "-pt", "_zani._tcp"}});
      auto status = probe.WaitForExit(10s);
      if (ExitCode(status) == 0) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the DNS-SD daemon did not start";
      std::this_thread::sleep_for(100ms);
    }
  }

  static void StopDnssdDaemon() {
    kill(dnssd_->pid(), SIGTERM);
    dnssd_->WaitForExit(10s);
  }

  // Pointers, because these objects must be created after the move into the new namespaces, not at
  // program start.
  static TempDir* files_;
  static SyslogCapture* daemon_log_;
  static ProcessTree* bus_;
  static ProcessTree* dnssd_;
};

TempDir* AvahiAdvertiser::files_ = nullptr;
SyslogCapture* AvahiAdvertiser::daemon_log_ = nullptr;
ProcessTree* AvahiAdvertiser::bus_ = nullptr;
ProcessTree* AvahiAdvertiser::dnssd_ = nullptr;

// The agent's environment: the catalog, and nothing that changes which
// plug-in is loaded (but see ZAN_AVAHI_PLUGIN_DIR).
std::map<std::string, std::string> AgentEnv(const Catalog& catalog) {
  std::map<std::string, std::string> env = {{"QUARNCOM_CATALOG", catalog.path()}};
#ifdef ZAN_AVAHI_PLUGIN_DIR
  env["LD_LIBRARY_PATH"] = ZAN_AVAHI_PLUGIN_DIR;
#endif
  return env;
}

const std::string kTwoInstances =
    "[instance]\nname = TEST\nport = 888\ndirectory = /opt/quarn/test\n" +
    Instance("OTHER", "70001");

TEST_F(AvahiAdvertiser, AnnouncementsFollowTheCatalogAndEndWithTheDaemon) {
  Catalog catalog(kTwoInstances);
  SyslogCapture log;
  AgentRun agent({.config = AdvertiserConfig(FreeTcpPort(), "500",
                                             "privileges.user=nobody\nprivileges.group=nogroup\n"),
                  .args = {},
                  .syslog = &log,
                  .env = AgentEnv(catalog)});
  ASSERT_TRUE(agent.WaitForSupervisor(10s));

  // A port is 16 bits wide in the service record, so 70001 is announced as 70001 - 65536 = 4465,
  // while the TXT string keeps the configured text.
  const std::map<std::string, Seen> both = {
      {"TEST", {"888", {"name=TEST", "port=888", "directory=/opt/quarn/test"}}},
      {"OTHER", {"4465", {"name=OTHER", "port=70001"}}}};
  EXPECT_EQ(BrowseUntil([&](const auto& seen) { return seen == both; }, 30s), both);

  catalog.Replace(Instance("OTHER", "70001"));
  const std::map<std::string, Seen> other = {{"OTHER", both.at("OTHER")}};
  EXPECT_EQ(BrowseUntil([&](const auto& seen) { return seen == other; }, 30s), other)
      << "a removed instance is withdrawn";

  EXPECT_EQ(ExitCode(agent.Terminate(10s)), 0);
  EXPECT_TRUE(agent.tree().WaitForEmpty(10s));
  // The DNS-SD daemon still runs here and the agent's processes are gone, so an empty view means
  // the announcements themselves were withdrawn.
  EXPECT_EQ(BrowseUntil([](const auto& seen) { return seen.empty(); }, 30s),
            (std::map<std::string, Seen>{}))
      << "nothing stays announced";
}

// Two instances under one name: the second takes the daemon's alternative.
TEST_F(AvahiAdvertiser, ACollidingNameGetsAnAlternative) {
  Catalog catalog(Instance("DUP", "1001") + Instance("DUP", "1002"));
  SyslogCapture log;
  AgentRun agent(
      {.config = AdvertiserConfig(FreeTcpPort(), "500"), .syslog = &log, .env = AgentEnv(catalog)});
  auto seen = BrowseUntil([](const auto& seen) { return seen.size() == 2; }, 30s);
  ASSERT_EQ(seen.size(), 2u);
  std::set<std::string> ports;
  for (const auto& [name, service] : seen) {
    // rfind from position 0 can match only at the start, so this is a prefix test; Avahi's
    // alternative for DUP looks like "DUP #2".
    EXPECT_EQ(name.rfind("DUP", 0), 0u) << name;
    ports.insert(service.port);
  }
  // One service keeps the plain name; which of the two ports it has is left open.
  EXPECT_EQ(seen.count("DUP"), 1u);
  EXPECT_EQ(ports, (std::set<std::string>{"1001", "1002"}));
}

// The daemon goes away and comes back: the agent runs on, logs the outage
// once, and announces again.
TEST_F(AvahiAdvertiser, SurvivesARestartOfTheDnssdDaemon) {
  Catalog catalog(Instance("TEST", "888"));
  SyslogCapture log;
  int port = FreeTcpPort();
  AgentRun agent(
      {.config = AdvertiserConfig(port, "500"), .syslog = &log, .env = AgentEnv(catalog)});
  auto announced = [](const auto& seen) { return seen.count("TEST") == 1; };
  ASSERT_TRUE(announced(BrowseUntil(announced, 30s)));

  StopDnssdDaemon();
  auto outage = log.WaitFor(
      [](const SyslogRecord& r) {
        return r.text.find("DNS-SD daemon is not available") != std::string::npos;
      },
      20s);
  ASSERT_TRUE(outage);
  StartDnssdDaemon();
  EXPECT_TRUE(announced(BrowseUntil(announced, 30s))) << "announced again";
  EXPECT_TRUE(WaitForTcpPort(port, 10s));
  // With a refresh every 500 ms the outage can be met several times, so counting the records shows
  // that repeats stay silent.
  size_t outages = 0;
  for (const auto& r : log.Records()) {
    outages += r.text.find("DNS-SD daemon is not available") != std::string::npos;
  }
  EXPECT_EQ(outages, 1u) << "logged once";
  // The pid is that of the process that logged the outage, so this also rules out that it ended
  // and a successor made the new announcement.
  EXPECT_TRUE(agent.tree().HasExited(outage->pid) == false) << "the advertiser runs on";
}

}  // namespace
}  // namespace zan_test
