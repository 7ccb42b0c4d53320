// Mirror remote control through the running agent: the stand-in per-instance
// agent is installed into temporary installation directories, registered in
// a private instance registry (QUARNSYS), and started over a real
// connection, which it then serves itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ListenerTestUtil.h"
#include "agent_runner.h"
#include "registry.h"
#include "registry_writer.h"

namespace {

using namespace std::chrono_literals;
using zan_test::AgentRun;
using zan_test::SyslogCapture;
using zan_test::TempDir;

// Drives a live agent over TCP as a remote client would and compares three views of the result:
// the bytes that come back, the syslog records, and the file in which the started program notes
// its arguments, environment and descriptors. A test installs directories, writes the registry and
// starts the agent, then sends the token, waits for "OK" and sends a length-prefixed path. The
// fixture holds the paths, the port and the log that these steps share. Where one agent serves
// several cases, the log is cleared between them so that an earlier case cannot satisfy a later
// check.
constexpr int kInfo = LOG_DAEMON | LOG_INFO;
constexpr int kError = LOG_DAEMON | LOG_ERR;
constexpr char kGreeting[] = "VYRAGENT READY\n";
// The trailing space belongs to the token: it makes 12 bytes, as many as "ZAN1STATUSAP" has, and
// it shows up again in the completion line of the log.
constexpr char kToken[] = "ZAN1REMCTRL ";
constexpr char kNotFound[] =
    "Mirror remote control command requested access to instance directory not found in registry.";

// Two bytes, low byte first: 300 (0x012C) becomes 2C 01. The braces build the string from a list
// of characters, so a zero high byte is kept and does not end it.
std::string Length(size_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF)};
}

// What the stand-in recorded: its arguments, environment and descriptors.
struct Recorded {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::map<int, std::string> fds;
};

// Gives nullopt when the file cannot be opened, which callers take as "the program never ran".
// Lines of an unknown kind are skipped.
std::optional<Recorded> ReadRecord(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Recorded r;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    // The rest starts after the kind and one separator. The min keeps substr from throwing on a
    // line that holds the kind alone: "arg" has 3 characters, but the offset would be 4.
    std::string rest = line.substr(std::min(line.size(), kind.size() + 1));
    if (kind == "arg") {
      // Drops the field before the first space, so "1 -s/x/mgr/" is stored as "-s/x/mgr/".
      // Arguments keep the order of their lines; that field is not used to sort them.
      r.args.push_back(rest.substr(rest.find(' ') + 1));
    } else if (kind == "env") {
      // Splits at the first '=' only, because a value may contain more of them.
      size_t eq = rest.find('=');
      r.env[rest.substr(0, eq)] = rest.substr(eq + 1);
    } else if (kind == "fd") {
      // stoi stops at the space behind the number; the target is what follows that space.
      r.fds[std::stoi(rest)] = rest.substr(rest.find(' ') + 1);
    }
  }
  return r;
}

// A client of the agent whose reads give up after 10 s.
class Client {
 public:
  explicit Client(int port) : fd_(listener_test::ConnectWhenUp("127.0.0.1", port)) {
    timeval limit{10, 0};
    // The limit holds for a single read call, not for a whole exchange.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // The object owns the descriptor. Request hands clients out by unique_ptr, so there is one owner
  // and one close.
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool Send(const std::string& bytes) { return listener_test::SendAll(fd_, bytes); }
  // Sends each piece as a segment of its own.
  void SendPieces(const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      Send(piece);
      // TCP keeps no message borders: without the pause, pieces sent back to back could reach the
      // agent in a single read and the split would go untested.
      std::this_thread::sleep_for(20ms);
    }
  }
  // Returns fewer than n bytes on end of stream, error or timeout; callers compare the text, so a
  // shortfall shows up as a mismatch.
  std::string Read(size_t n) {
    std::string got;
    char buffer[4096];
    while (got.size() < n) {
      // Asks for no more than is still missing, so later bytes stay in the socket for the next
      // read.
      ssize_t r = read(fd_, buffer, std::min(sizeof buffer, n - got.size()));
      if (r <= 0) break;
      got.append(buffer, static_cast<size_t>(r));
    }
    return got;
  }
  std::string ReadToEnd() { return listener_test::ReadAll(fd_); }
  // Closes the sending half only: the peer sees end of input while its remaining output can still
  // be read.
  void EndSending() { shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
};

// Installations, the registry that names them, and an agent with mirroring on.
class MirrorTest : public ::testing::Test {
 protected:
  MirrorTest() {
    std::filesystem::create_directories(sys_dir());
    record_ = base_ / "record";
  }

  // Installs the stand-in as <base>/<name>/bin/vyragent; returns the
  // installation directory (without a trailing '/').
  std::string Install(const std::string& name) {
    std::string dir = base_ / name;
    std::filesystem::create_directories(dir + "/bin");
    std::filesystem::create_directories(dir + "/mgr");
    // A copy per directory lets a test delete one installation's program without touching the
    // built binary.
    std::filesystem::copy_file(VYRAGENT_BINARY, dir + "/bin/vyragent",
                               std::filesystem::copy_options::overwrite_existing);
    return dir;
  }

  // Writes the registry with one instance per directory (stored as given).
  void Register(const std::vector<std::string>& directories) {
    // Clears away what an earlier call left, including a file whose owner or mode a test has
    // changed. A file that is already gone is no error here.
    std::filesystem::remove(sys_dir() + "quarn.reg");
    regfd = regcreate(sys_dir().c_str());
    ASSERT_GE(regfd, 0);
    registry::InitHeader();
    // Two passes: the header gets an entry per directory with the offset of its record, then the
    // records are written at those same offsets. Both loops must use the same index, or an entry
    // would point at another directory's record.
    for (size_t i = 0; i < directories.size(); ++i) {
      ASSERT_TRUE(registry::AddEntry("inst" + std::to_string(i),
                                     registry::RecordOffset(static_cast<int>(i))));
    }
    WriteRegHeader();
    for (size_t i = 0; i < directories.size(); ++i) {
      registry::InitRecord();
      ASSERT_TRUE(registry::AddItem(1, directories[i]));
      WriteCfgRecord(registry::RecordOffset(static_cast<int>(i)));
    }
    regclose(regfd);
    regfd = -1;
  }

  void StartAgent(const std::string& extra = "") {
    port_ = zan_test::FreeTcpPort();
    // The extra text is appended to the configuration as it stands, so it must consist of whole
    // lines ending in a newline. The library variables get values of the agent's own, so that a
    // test can tell whether the started program received them or replacements.
    agent_.emplace(zan_test::AgentOptions{
        .config = "application_server.interface_address=127.0.0.1\napplication_server.port=" +
                  std::to_string(port_) + "\nhttp_server.enabled=false\n" + extra,
        .syslog = &log_,
        .env = {{"QUARNSYS", sys_dir()},
                {"VYRAGENT_RECORD", record_},
                {"LD_LIBRARY_PATH", "/agent/libs"},
                {"COMLIB", "/agent/comlib"}}});
    ASSERT_TRUE(zan_test::WaitForTcpPort(port_, 10s));
  }

  // Sends the token, expects "OK", sends the request in the given pieces.
  std::unique_ptr<Client> Request(const std::vector<std::string>& pieces) {
    auto client = std::make_unique<Client>(port_);
    client->Send(kToken);
    // Reads exactly two bytes, so that anything sent after "OK" is left for the caller. EXPECT is
    // used because ASSERT cannot return from a function with a result.
    EXPECT_EQ(client->Read(2), "OK");
    client->SendPieces(pieces);
    return client;
  }

  // A request that must be refused: "OK", then the end of the connection.
  void ExpectRefused(const std::string& request) {
    auto client = Request({request});
    EXPECT_EQ(client->ReadToEnd(), "");
    // Holds only if no earlier request of the test left a record; otherwise remove the file first.
    EXPECT_FALSE(std::filesystem::exists(record_)) << "the stand-in ran";
  }

  // The agent still serves new connections.
  void ExpectServing() {
    Client client(port_);
    client.Send("ZAN1STATUSAP");
    // Compares what follows the first 15 characters of the reply. On a shorter reply substr
    // throws, which also fails the test.
    EXPECT_EQ(client.ReadToEnd().substr(15), "2015.2.5.953.1");
  }

  // Ends in '/', so file names are appended directly.
  std::string sys_dir() const { return base_ / "quarnsys/"; }

  TempDir base_;
  std::string record_;
  SyslogCapture log_;
  int port_ = 0;
  // Declared last and so destroyed first: the agent holds a pointer to log_ and works in
  // directories below base_, and both must outlive it.
  std::optional<AgentRun> agent_;
};

TEST_F(MirrorTest, StartsTheInstanceAgentOnTheConnection) {
  std::string dir = Install("q1");
  // The wanted directory is the second entry and is stored with a trailing slash, so the lookup
  // has to go past the first entry and match requests with and without the slash.
  Register({Install("other"), dir + "/"});
  StartAgent();
  const std::string wire = Length(dir.size()) + dir;
  std::vector<std::string> bytewise;
  // Built by count and character, so the zero high byte of the length becomes a piece of its own.
  for (char c : wire) bytewise.push_back(std::string(1, c));
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
  };
  const std::string slashed = Length(dir.size() + 1) + dir + "/";
  const Case cases[] = {
      {"one segment", {wire}},
      {"byte by byte", bytewise},
      {"length split", {wire.substr(0, 1), wire.substr(1)}},
      {"with trailing slash", {slashed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One agent serves all the cases, so the previous record and log lines must go before the next
    // request.
    std::filesystem::remove(record_);
    log_.Clear();
    auto client = Request(c.pieces);
    ASSERT_EQ(client->Read(sizeof kGreeting - 1), kGreeting);
    // The member goes on talking to the started program.
    client->Send("ping");
    EXPECT_EQ(client->Read(4), "ping");
    client->EndSending();
    EXPECT_EQ(client->ReadToEnd(), "");

    auto started = log_.WaitFor(
        [](const zan_test::SyslogRecord& r) {
          return r.text.rfind("Mirror remote control job ", 0) == 0;
        },
        5s);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->priority, kInfo);
    // The number in the text must be the pid of the process that logged the line.
    EXPECT_EQ(started->text, "Mirror remote control job " + std::to_string(started->pid) +
                                 " started for " + dir + "/");

    auto recorded = ReadRecord(record_);
    ASSERT_TRUE(recorded);
    ASSERT_EQ(recorded->args.size(), 3u);
    EXPECT_EQ(recorded->args[0], dir + "/bin/vyragent");
    EXPECT_EQ(recorded->args[1], "-s" + dir + "/mgr/");
    // The descriptor number follows "-cR" directly: "-cR5" names descriptor 5.
    ASSERT_EQ(recorded->args[2].substr(0, 3), "-cR");
    int socket = std::stoi(recorded->args[2].substr(3));
    // Must be present but empty; at() throws if the variable is missing.
    EXPECT_EQ(recorded->env.at("LD_LIBRARY_PATH"), "");
    EXPECT_EQ(recorded->env.at("COMLIB"), dir + "/mgr");
    EXPECT_EQ(recorded->env.at("QUARNLIBPATH"), dir + "/bin");
    EXPECT_EQ(recorded->env.at("QUARNSYS"), sys_dir());  // the rest is the agent's
    // The agent binds its own symbols at start; the program it starts is not
    // told to.
    EXPECT_EQ(recorded->env.count("LD_BIND_NOW"), 0u);
    EXPECT_EQ(recorded->env.count("ZAN_AGENT_BIND_NOW_SET"), 0u);
    // Standard streams and the socket, nothing else of the agent's.
    std::map<int, std::string> fds = recorded->fds;
    ASSERT_TRUE(fds.count(socket));
    EXPECT_EQ(fds[socket].rfind("socket:", 0), 0u) << fds[socket];
    EXPECT_EQ(fds[1], "/dev/null");
    EXPECT_EQ(fds[2], "/dev/null");
    // Takes out the expected descriptors; whatever remains was inherited and is reported one by
    // one. Descriptor 0 is exempt without a check of its target.
    fds.erase(0), fds.erase(1), fds.erase(2), fds.erase(socket);
    for (const auto& [fd, target] : fds) ADD_FAILURE() << "inherited fd " << fd << " " << target;
  }
}

TEST_F(MirrorTest, BytesBehindThePathReachTheStartedProgram) {
  std::string dir = Install("q1");
  Register({dir});
  StartAgent();
  // Length, path and 11 more bytes go out together. The agent must stop reading at the end of the
  // path, or the started program would miss the beginning of its input.
  auto client = Request({Length(dir.size()) + dir + "first words"});
  EXPECT_EQ(client->Read(sizeof kGreeting - 1 + 11), std::string(kGreeting) + "first words");
}

TEST_F(MirrorTest, TheStartedProgramOutlivesTheWorker) {
  std::string dir = Install("q1");
  Register({dir});
  StartAgent();
  auto supervisor = agent_->WaitForSupervisor(10s);
  ASSERT_TRUE(supervisor);
  auto worker = agent_->WaitForWorker(*supervisor, 10s);
  ASSERT_TRUE(worker);
  auto client = Request({Length(dir.size()) + dir});
  ASSERT_EQ(client->Read(sizeof kGreeting - 1), kGreeting);
  // Connection processes end with their worker; the installation's program
  // took this connection over and keeps serving it.
  ASSERT_EQ(kill(*worker, SIGKILL), 0);
  // Waits until the worker is really gone, so that the echo below cannot come from a connection it
  // still supports.
  ASSERT_TRUE(listener_test::WaitFor([&] { return !zan_test::ProcessExists(*worker); }, 20));
  ASSERT_TRUE(client->Send("still here"));
  EXPECT_EQ(client->Read(10), "still here");
}

TEST_F(MirrorTest, ConsoleLogging) {
  std::string dir = Install("q1");
  Register({dir});
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    StartAgent(enabled ? "mirroring.console_logging_enabled=true\n" : "");
    std::filesystem::remove(record_);
    auto client = Request({Length(dir.size()) + dir});
    ASSERT_EQ(client->Read(sizeof kGreeting - 1), kGreeting);
    client->EndSending();
    // Waits for the connection to end before the record and the console file are examined.
    client->ReadToEnd();

    std::string console = agent_->console_path();
    auto recorded = ReadRecord(record_);
    ASSERT_TRUE(recorded);
    std::ifstream in(console);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (enabled) {
      EXPECT_EQ(recorded->fds[1], console);
      EXPECT_EQ(recorded->fds[2], console);
      EXPECT_NE(text.find("vyragent stdout\nvyragent stderr\n"), std::string::npos) << text;
    } else {
      EXPECT_EQ(recorded->fds[1], "/dev/null");
      // Looks for the bare name rather than the full lines, so output from just one of the two
      // streams is caught as well.
      EXPECT_EQ(text.find("vyragent"), std::string::npos) << text;
    }
    // Ends this agent before the next pass starts one with the other setting.
    agent_.reset();
  }
}

TEST_F(MirrorTest, RefusedRequests) {
  std::string dir = Install("q1");
  std::string unregistered = Install("q2");
  Register({dir});
  StartAgent();

  // The length limit: 227 is the longest path, 228 is refused at once.
  log_.Clear();
  // 0xE4 0x00 is 228, low byte first. The explicit size keeps the NUL in the string. No path
  // follows, so the refusal rests on the length alone.
  ExpectRefused(std::string("\xE4\x00", 2));
  auto line =
      log_.WaitForText("Mirror remote control command directory len 228 exceeds max of 227", 5s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->priority, kError);

  // Directories that are not registered: prefixes, longer names, NUL bytes.
  struct Case {
    std::string path;
    std::string requested;  // as logged
  };
  // With a registered ".../q1" these ask for an installed but unregistered ".../q2/", the prefix
  // ".../q", the longer ".../q10", a doubled slash and a trailing NUL. The log shows one trailing
  // slash less than was sent: ".../q1//" appears as ".../q1/".
  const Case cases[] = {
      {unregistered + "/", unregistered},
      {dir.substr(0, dir.size() - 1), dir.substr(0, dir.size() - 1)},
      {dir + "0", dir + "0"},
      {dir + "//", dir + "/"},
      {dir + std::string(1, '\0'), dir},  // the log takes the text up to the NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    log_.Clear();
    ExpectRefused(Length(c.path.size()) + c.path);
    auto first = log_.WaitForText(kNotFound, 5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->priority, kError);
    auto second = log_.WaitForText("Requested:" + c.requested, 5s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->priority, kError);
    // Both lines must come from one process, which ties the requested path to its refusal.
    EXPECT_EQ(second->pid, first->pid);
  }
  ExpectServing();
}

// A registry that cannot be trusted or read refuses every directory.
TEST_F(MirrorTest, UnusableRegistry) {
  std::string dir = Install("q1");
  // Started before a registry exists, so the files written below can only be read while the agent
  // is already running.
  StartAgent();
  const std::string file = sys_dir() + "quarn.reg";
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  // Giving the file to another user needs root privileges. Mode 0646 lets others write but not the
  // group, so that case tests the world-writable bit alone.
  const Case cases[] = {
      {"owned by another user", [&] { ASSERT_EQ(chown(file.c_str(), 65534, 0), 0); }},
      {"owned by another group, group-writable",
       [&] {
         ASSERT_EQ(chown(file.c_str(), 0, 65534), 0);
         ASSERT_EQ(chmod(file.c_str(), 0664), 0);
       }},
      {"world-writable", [&] { ASSERT_EQ(chmod(file.c_str(), 0646), 0); }},
      {"missing", [&] { std::filesystem::remove(file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Writes a fresh file for each case, undoing the damage of the one before.
    Register({dir});
    c.spoil();
    log_.Clear();
    ExpectRefused(Length(dir.size()) + dir);
    EXPECT_TRUE(log_.WaitForText(kNotFound, 5s));
    EXPECT_TRUE(log_.WaitForText("Requested:" + dir, 5s));
  }
  ExpectServing();
}

TEST_F(MirrorTest, DamagedRegistryEndsOnlyTheServingProcess) {
  std::string dir = Install("q1");
  Register({dir});
  const std::string file = sys_dir() + "quarn.reg";
  // Cut before the agent starts: the start must still succeed, and the damage must show only when
  // a request consults the registry.
  std::filesystem::resize_file(file, 2047);
  StartAgent();
  log_.Clear();
  ExpectRefused(Length(dir.size()) + dir);
  auto job = log_.WaitFor(
      [](const zan_test::SyslogRecord& r) {
        return r.text.rfind("Mirror remote control job ", 0) == 0;
      },
      5s);
  // The pid of this record identifies the serving process below. Signal 0 delivers nothing; kill
  // fails with ESRCH only when the process is gone and has been reaped.
  ASSERT_TRUE(job);
  // The serving process ended inside the registry check, with the unit's
  // message on its standard error; neither the refusal nor the router's
  // completion line was logged by it.
  EXPECT_TRUE(listener_test::WaitFor([&] { return kill(job->pid, 0) != 0 && errno == ESRCH; }, 10));
  EXPECT_TRUE(listener_test::WaitFor(
      [&] {
        return agent_->tree().Stderr().find("(read registry header): file corrupt\n") !=
               std::string::npos;
      },
      10));
  for (const auto& r : log_.Records()) {
    // Other processes of the agent may log lines of their own; only those of the ended process
    // count here.
    if (r.pid != job->pid) continue;
    EXPECT_NE(r.text, kNotFound);
    EXPECT_NE(r.text.rfind("Completed serving application", 0), 0u) << r.text;
  }
  ExpectServing();
}

TEST_F(MirrorTest, StartFailureIsLogged) {
  std::string dir = Install("q1");
  // The directory stays registered, so the request passes the registry check and fails only when
  // the program is to be started.
  std::filesystem::remove(dir + "/bin/vyragent");
  Register({dir});
  StartAgent();
  log_.Clear();
  auto client = Request({Length(dir.size()) + dir});
  EXPECT_EQ(client->ReadToEnd(), "");
  auto line = log_.WaitForText("Mirror remote control command spawn of " + dir +
                                   "/bin/vyragent failed: No such file or directory",
                               5s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->priority, kError);
  // Unlike with a damaged registry, the serving process survives the failure and ends in the
  // normal way, with its completion line.
  EXPECT_TRUE(log_.WaitForText("Completed serving application: ZAN1REMCTRL ", 5s));
}

}  // namespace
