// The plain listener, driven from outside over real sockets: one process per
// connection, reaping, the bound on live connection processes, interruption
// and listening failures.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ListenerTestUtil.h"
#include "SocketServer.h"

using namespace listener_test;

namespace {

// Listening sockets open in the calling process.
int CountListeningSockets() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == dirfd(dir)) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening) ++count;
  }
  closedir(dir);
  return count;
}

// Each connection sends one command byte:
//   'p': reply with the serving process's id and its listening sockets;
//   'h': hold the connection until the client closes it;
//   'H': reply with the process's id and a blank, then hold;
//   'D': the same after DetachFromServer();
//   'k': reply "1" or "0" for TCP keepalive on or off, then the same for
//        TCP_NODELAY;
//   'o': print "conn;" on standard output, without flushing it;
//   's': reply with the process's blocked, ignored and caught signal masks;
//   anything else: return at once.
class CommandApplication : public SocketApplication {
 public:
  explicit CommandApplication(int interrupt_limit = 0) : interrupt_limit_(interrupt_limit) {}

  void Connected(int fd) override {
    char command;
    if (read(fd, &command, 1) != 1) return;
    if (command == 'p') {
      SendAll(fd, std::to_string(getpid()) + " " + std::to_string(CountListeningSockets()));
    } else if (command == 'h') {
      ReadAll(fd);
    } else if (command == 'H' || command == 'D') {
      if (command == 'D') sslserver::DetachFromServer();
      SendAll(fd, std::to_string(getpid()) + " ");
      ReadAll(fd);
    } else if (command == 's') {
      std::ifstream status("/proc/self/status");
      std::string line, masks;
      while (std::getline(status, line)) {
        if (line.starts_with("SigBlk") || line.starts_with("SigIgn") ||
            line.starts_with("SigCgt")) {
          masks += line.substr(line.find_first_not_of(" \t", 7)) + " ";
        }
      }
      SendAll(fd, masks);
    } else if (command == 'o') {
      std::printf("conn;");
    } else if (command == 'k') {
      int keepalive = 0, nodelay = 0;
      socklen_t len = sizeof keepalive;
      getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len);
      len = sizeof nodelay;
      getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
      SendAll(fd, std::string(keepalive ? "1" : "0") + (nodelay ? "1" : "0"));
    }
  }
  void Interrupt() override {
    if (stop_requested) throw std::runtime_error("stopped by signal");
    if (interrupt_limit_ > 0 && ++interrupts_ >= interrupt_limit_) {
      throw std::runtime_error("interrupted after polls");
    }
  }

 private:
  int interrupt_limit_;
  int interrupts_ = 0;
};

std::function<void()> Serve(int port, const std::string& address, int interrupt_limit = 0) {
  return [=] {
    CommandApplication application(interrupt_limit);
    SocketServer server(&application, std::to_string(port), address);
  };
}

// True once every client in `fds` has been closed by the server.
bool ReadAllClosed(const std::vector<int>& fds) {
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
  }
  return true;
}

std::string Ask(const std::string& host, int port, char command) {
  int fd = ConnectWhenUp(host, port);
  if (fd < 0) return "no connection";
  SendAll(fd, std::string(1, command));
  std::string reply = ReadAll(fd);
  close(fd);
  return reply;
}

TEST(SocketServer, ServesEachConnectionInItsOwnProcessOnEveryAddress) {
  int port = FreeTcpPort();
  ServerProcess server(Serve(port, "*"));
  std::vector<std::string> hosts = {"127.0.0.1", "127.0.0.1"};
  if (HasIPv6Loopback()) hosts.push_back("::1");
  std::vector<std::string> replies;
  for (const std::string& host : hosts) {
    std::string reply = Ask(host, port, 'p');
    SCOPED_TRACE(host + " -> " + reply);
    // The connection process is a fresh child that holds no listening socket.
    ASSERT_EQ(reply.substr(reply.find(' ') + 1), "0");
    EXPECT_NE(reply.substr(0, reply.find(' ')), std::to_string(server.pid()));
    for (const std::string& earlier : replies) EXPECT_NE(earlier, reply);
    replies.push_back(reply);
  }
  // Returning from Connected closes the connection.
  EXPECT_EQ(Ask("127.0.0.1", port, 'n'), "");
}

TEST(SocketServer, SpecificAddressIsTheOnlyOneServed) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  int port = FreeTcpPort();
  ServerProcess server(Serve(port, "127.0.0.1"));
  EXPECT_NE(Ask("127.0.0.1", port, 'p'), "no connection");
  EXPECT_EQ(ConnectTcp("::1", port), -1);
}

TEST(SocketServer, ReapsEveryEndedConnectionProcess) {
  int port = FreeTcpPort();
  ServerProcess server(Serve(port, "127.0.0.1"));
  for (int i = 0; i < 20; ++i) Ask("127.0.0.1", port, i % 2 ? 'n' : 'p');
  int quiet = ConnectWhenUp("127.0.0.1", port);  // closes without a byte
  close(quiet);
  EXPECT_TRUE(WaitFor([&] { return ChildrenOf(server.pid()).total() == 0; }, 5))
      << "children left: " << ChildrenOf(server.pid()).total();
}

TEST(SocketServer, BoundsLiveConnectionProcessesAndQueuesTheRest) {
  int port = FreeTcpPort();
  ServerProcess server(Serve(port, "127.0.0.1"));
  std::vector<int> holders;
  for (int i = 0; i < kMaxConnectionProcesses + 10; ++i) {
    int fd = ConnectWhenUp("127.0.0.1", port);
    ASSERT_GE(fd, 0) << "connection " << i;
    SendAll(fd, "h");
    holders.push_back(fd);
  }
  auto live = [&] { return ChildrenOf(server.pid()).live; };
  ASSERT_TRUE(WaitFor([&] { return live() == kMaxConnectionProcesses; }, 20)) << live();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(live(), kMaxConnectionProcesses);

  // A queued client is served as soon as a slot frees.
  int waiting = ConnectWhenUp("127.0.0.1", port);
  SendAll(waiting, "p");
  for (int i = 0; i < 11; ++i) close(holders[i]);
  std::string reply = ReadAll(waiting);
  close(waiting);
  EXPECT_NE(reply.find(' '), std::string::npos) << reply;

  for (size_t i = 11; i < holders.size(); ++i) close(holders[i]);
  EXPECT_TRUE(WaitFor([&] { return ChildrenOf(server.pid()).total() == 0; }, 20));
}

TEST(SocketServer, AcceptedSocketsHaveKeepaliveAndNoDelay) {
  int port = FreeTcpPort();
  ServerProcess server(Serve(port, "127.0.0.1"));
  EXPECT_EQ(Ask("127.0.0.1", port, 'k'), "11");
}

// While clients keep the listening socket readable, ended connection
// processes are still reaped at once instead of holding places under the
// bound until the backlog drains.
TEST(SocketServer, ReapsDuringAFloodOfShortConnections) {
  constexpr int kClients = 500;
  int port = FreeTcpPort();
  ServerProcess server(Serve(port, "127.0.0.1"));
  close(ConnectWhenUp("127.0.0.1", port));
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    int fd = ConnectTcp("127.0.0.1", port);
    if (fd < 0) break;
    SendAll(fd, "n");
    clients.push_back(fd);
  }
  int most_zombies = 0;
  auto done = [&] {
    ChildCount count = ChildrenOf(server.pid());
    most_zombies = std::max(most_zombies, count.zombies);
    return count.total() == 0 && ReadAllClosed(clients);
  };
  EXPECT_TRUE(WaitFor(done, 180));
  for (int fd : clients) close(fd);
  EXPECT_LT(most_zombies, kMaxConnectionProcesses / 2);
}

// A child the serving process started itself before serving is not the
// listener's to collect: it stays for its owner to wait for, and the
// connection processes are still reaped around it.
TEST(SocketServer, LeavesOtherChildrenToTheirOwner) {
  int port = FreeTcpPort();
  ServerProcess server([port] {
    if (fork() == 0) _exit(0);  // ends at once; nobody here waits for it
    CommandApplication application;
    SocketServer listener(&application, std::to_string(port), "127.0.0.1");
  });
  for (int i = 0; i < 10; ++i) Ask("127.0.0.1", port, i % 2 ? 'n' : 'p');
  auto only_the_other_child = [&] {
    ChildCount count = ChildrenOf(server.pid());
    return count.live == 0 && count.zombies == 1;
  };
  EXPECT_TRUE(WaitFor(only_the_other_child, 5))
      << "live " << ChildrenOf(server.pid()).live << ", ended " << ChildrenOf(server.pid()).zombies;
  // And it stays there: later passes of the loop leave it too.
  EXPECT_EQ(Ask("127.0.0.1", port, 'n'), "");
  EXPECT_TRUE(WaitFor(only_the_other_child, 5));
}

TEST(SocketServer, ConnectionProcessesEndWithTheServerUnlessDetached) {
  int port = FreeTcpPort();
  auto server = std::make_unique<ServerProcess>(Serve(port, "127.0.0.1"));
  std::vector<int> fds;
  std::vector<pid_t> pids;
  for (char command : {'H', 'H', 'D'}) {
    int fd = ConnectWhenUp("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    SendAll(fd, std::string(1, command));
    std::string reply;
    char c;
    while (read(fd, &c, 1) == 1 && c != ' ') reply += c;
    fds.push_back(fd);
    pids.push_back(std::atoi(reply.c_str()));
    ASSERT_GT(pids.back(), 0) << reply;
  }
  server.reset();  // SIGKILL
  auto gone = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
  };
  EXPECT_TRUE(WaitFor([&] { return gone(pids[0]) && gone(pids[1]); }, 10));
  EXPECT_FALSE(gone(pids[2])) << "a detached connection process ended with the server";
  // The detached one still serves its client to the end.
  for (int fd : fds) close(fd);
  EXPECT_TRUE(WaitFor([&] { return gone(pids[2]); }, 10));
}

// A connection process gets the signal state its server had before it
// started listening: the server's own handling of SIGCHLD (caught, blocked
// outside its wait) must not reach the programs the connection runs.
TEST(SocketServer, ConnectionProcessesGetTheServersSignalStateBack) {
  const uint64_t child = uint64_t{1} << (SIGCHLD - 1), usr1 = uint64_t{1} << (SIGUSR1 - 1);
  for (const bool ignored : {false, true}) {
    int port = FreeTcpPort();
    ServerProcess server([port, ignored] {
      std::signal(SIGCHLD, ignored ? SIG_IGN : SIG_DFL);
      sigset_t block;
      sigemptyset(&block);
      sigaddset(&block, SIGUSR1);
      sigprocmask(SIG_BLOCK, &block, nullptr);
      Serve(port, "127.0.0.1")();
    });
    std::istringstream masks(Ask("127.0.0.1", port, 's'));
    uint64_t blocked = 0, ignoring = 0, caught = 0;
    masks >> std::hex >> blocked >> ignoring >> caught;
    ASSERT_FALSE(masks.fail()) << masks.str();
    EXPECT_EQ(usr1, blocked) << masks.str();
    EXPECT_EQ(ignored ? child : 0, ignoring & child) << masks.str();
    EXPECT_EQ(0u, caught & child) << masks.str();
  }
}

TEST(SocketServer, ExceptionFromInterruptLeavesTheConstructor) {
  struct Case {
    const char* name;
    int interrupt_limit;
    int signal;
    const char* message;
  } cases[] = {
      // A signal without SA_RESTART cuts the wait short.
      {"signal", 0, SIGUSR1, "stopped by signal"},
      // Without connections the listener still polls.
      {"polling", 3, 0, "interrupted after polls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreeTcpPort();
    ServerProcess server(Serve(port, "127.0.0.1", c.interrupt_limit));
    if (c.signal != 0) close(ConnectWhenUp("127.0.0.1", port));  // it listens
    EXPECT_EQ(server.WaitForEnd(c.signal), c.message);
  }
}

// Output buffered in the server before it serves reaches its file once,
// not once more from every connection process that inherited the buffer;
// what a connection process leaves buffered is written when it ends.
TEST(SocketServer, BufferedOutputIsWrittenOnceByItsOwnProcess) {
  char path[] = "/tmp/listener_stdout.XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  int port = FreeTcpPort();
  ServerProcess server([&] {
    dup2(file, STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IOFBF, 4096);
    std::printf("server;");
    Serve(port, "127.0.0.1")();
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask("127.0.0.1", port, 'o'), "");
  auto written = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(WaitFor([&] { return written().size() >= 22; }, 5)) << written();
  const std::string text = written();
  auto count = [&](const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("server;"), 1) << text;
  EXPECT_EQ(count("conn;"), 3) << text;
  EXPECT_EQ(text.size(), 22u) << text;
  close(file);
  unlink(path);
}

TEST(SocketServer, ListeningFailuresAreThrown) {
  int busy_port = FreeTcpPort();
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(busy_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(busy, 1), 0);

  struct Case {
    std::string port, address, message;
  } cases[] = {
      {std::to_string(busy_port), "127.0.0.1",
       "Cannot listen on 127.0.0.1:" + std::to_string(busy_port) + ": Address already in use"},
      {"2188", "no-such-host.invalid", "Cannot resolve no-such-host.invalid:2188: "},
      {"not-a-port", "127.0.0.1", "Cannot resolve 127.0.0.1:not-a-port: "},
      // The kernel would pick a port no client knows.
      {"", "*", "Cannot listen on *:: no port given"},
      {"0", "127.0.0.1", "Cannot listen on 127.0.0.1:0: no port given"},
  };
  CommandApplication application;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port + " at " + c.address);
    try {
      SocketServer server(&application, c.port, c.address);
      ADD_FAILURE() << "served";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
    }
  }
  close(busy);
}

}  // namespace
