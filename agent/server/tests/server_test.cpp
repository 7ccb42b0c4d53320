// Connections, the application map and the router, over socket pairs.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "ApplicationMap.h"
#include "Daemon.h"
#include "Router.h"
#include "SSLConnection.h"
#include "SocketConnection.h"

namespace {

using namespace std::chrono_literals;

// True once thread `tid` of this process sits in poll() or ppoll(), at
// most until `timeout`.
bool WaitUntilPolling(pid_t tid, std::chrono::milliseconds timeout) {
  // While a thread is blocked in a system call, this file begins with the call's number. For a
  // running thread it holds a word instead, so the extraction below fails and the loop tries again
  // after 5 ms.
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (const auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    std::ifstream in(path);
    long number = -1;
    if (!(in >> number)) continue;
#ifdef SYS_poll
    // Some architectures have no poll system call and the C library uses ppoll there, hence the
    // conditional test.
    if (number == SYS_poll) return true;
#endif
    if (number == SYS_ppoll) return true;
  }
  return false;
}

// A connected pair of stream sockets: the agent's end and the client's end.
class SocketPair {
 public:
  SocketPair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds_); }
  ~SocketPair() {
    CloseClient();
    close(fds_[0]);
  }
  int agent() const { return fds_[0]; }
  int client() const { return fds_[1]; }
  void Send(const std::string& bytes) {
    // The ASSERT macros return from the enclosing function without a value, so this helper has to
    // be void.
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Makes one blocking read, so call it only once a reply is due or the other end is closed. End
  // of stream and errors both give an empty string.
  std::string Receive() {
    char buffer[4096];
    ssize_t n = read(fds_[1], buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  void CloseClient() {
    if (fds_[1] >= 0) close(fds_[1]);
    // Marks the end as closed, so that the destructor's own call doesn't close the same number
    // again after it may have been reused.
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Sets the termination flag for one scope.
class Terminating {
 public:
  // Calls the handler directly as a plain function; no signal is delivered, so no system call gets
  // interrupted.
  Terminating() { onQuit(SIGTERM); }
  // The flag is shared by the whole process: left set, it would make the connection calls of later
  // tests throw.
  ~Terminating() { Daemon::signal_exception = nullptr; }
};

// E comes first so that callers name only the exception type and F is deduced. An exception of
// another type passes through and fails the test.
template <typename E, typename F>
std::string ThrownMessage(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "nothing thrown";
}

TEST(SocketConnection, StringReadsAreOneReadOfAtMost1024Bytes) {
  SocketPair pair;
  SocketConnection connection(pair.agent());
  pair.Send(std::string(3000, 'x'));
  size_t total = 0;
  int reads = 0;
  while (total < 3000) {
    std::string chunk = connection.ReadString();
    EXPECT_LE(chunk.size(), 1024u);
    total += chunk.size();
    ++reads;
  }
  // Three is the minimum, as in 1024 + 1024 + 952; a stream may also hand the bytes over in
  // smaller pieces, so more reads are accepted.
  EXPECT_GE(reads, 3);
  // Any byte values come back as they were.
  const std::string binary("\0\xff\n\r%", 5);
  pair.Send(binary);
  EXPECT_EQ(connection.ReadString(), binary);
  EXPECT_EQ(connection.WriteString(binary), 5);
  EXPECT_EQ(pair.Receive(), binary);
}

TEST(SocketConnection, FailuresAndUnsupportedOperationsThrow) {
  SocketPair pair;
  SocketConnection connection(pair.agent());
  EXPECT_EQ(connection.GetHandle(), pair.agent());
  const char kUnsupported[] = "Client authentication on SocketConnections is unsupported.";
  EXPECT_EQ(
      ThrownMessage<ExceptionFrom<SocketConnection>>([&] { connection.AuthenticateClient(); }),
      kUnsupported);
  EXPECT_EQ(ThrownMessage<ExceptionFrom<SocketConnection>>([&] { connection.GetClientName(); }),
            kUnsupported);

  pair.CloseClient();
  EXPECT_EQ(ThrownMessage<ExceptionFrom<SocketConnection>>([&] { connection.ReadString(); }),
            "Couldn't read string.");
  // A vanished peer fails the write instead of killing the process.
  EXPECT_EQ(ThrownMessage<ExceptionFrom<SocketConnection>>([&] { connection.WriteString("x"); }),
            "Couldn't write string.");
  char buffer[8];
  // A closed peer counts as readable, so the wait ends at once and the 0 comes from read itself,
  // not from the time-out.
  EXPECT_EQ(connection.Read(buffer, sizeof buffer, 1000), 0);  // closed peer
}

TEST(SocketConnection, RawIoWaitsAtMostItsTimeOut) {
  SocketPair pair;
  SocketConnection connection(pair.agent());
  char buffer[8];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connection.Read(buffer, sizeof buffer, 300), 0);
  // Only the lower bound is checked, because a busy machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(connection.Read(buffer, sizeof buffer, 0), 0);  // polls once

  pair.Send("abcdefghij");
  // Ten bytes are waiting but the buffer takes eight; "ij" stays queued in the socket.
  EXPECT_EQ(connection.Read(buffer, sizeof buffer, 1000), 8);
  EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
  EXPECT_EQ(connection.Write("xyz", 3, 1000), 3);
  EXPECT_EQ(pair.Receive(), "xyz");
}

TEST(SocketConnection, EveryOperationChecksForTermination) {
  SocketPair pair;
  // With data already waiting, ReadString would succeed if the termination check did not come
  // before the read.
  pair.Send("pending");
  SocketConnection connection(pair.agent());
  Terminating terminating;
  char buffer[8];
  const std::string kMessage = "Received termination signal. Shutting down.";
  EXPECT_EQ(ThrownMessage<ExceptionFrom<Daemon>>([&] { connection.ReadString(); }), kMessage);
  EXPECT_EQ(ThrownMessage<ExceptionFrom<Daemon>>([&] { connection.WriteString("x"); }), kMessage);
  EXPECT_EQ(ThrownMessage<ExceptionFrom<Daemon>>([&] { connection.Read(buffer, 8, 0); }), kMessage);
  EXPECT_EQ(ThrownMessage<ExceptionFrom<Daemon>>([&] { connection.Write("x", 1, 0); }), kMessage);
}

TEST(SocketConnection, TerminationSignalEndsAWaitingRead) {
  struct sigaction action {
  }, old{};
  action.sa_handler = onQuit;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, &old);  // no SA_RESTART, as the daemon installs it
  SocketPair pair;
  SocketConnection connection(pair.agent());
  pthread_t self = pthread_self();
  // The /proc path needs the kernel's thread number, which a pthread_t does not provide.
  const pid_t reader = static_cast<pid_t>(syscall(SYS_gettid));
  std::thread signaller([self, reader] {
    // The signal goes out once the read waits in poll.
    ASSERT_TRUE(WaitUntilPolling(reader, 20s)) << "the read never waited";
    // Aimed at the reading thread, since a signal sent to the process could be handled by this one
    // and leave the poll undisturbed.
    pthread_kill(self, SIGUSR1);
  });
  char buffer[8];
  // If the signal never comes, the read gives up after 20 seconds and returns 0, so the comparison
  // fails with "nothing thrown" instead of hanging.
  EXPECT_EQ(ThrownMessage<ExceptionFrom<Daemon>>([&] { connection.Read(buffer, 8, 20000); }),
            "Received termination signal. Shutting down.");
  // The join must precede the two resets below: a signal arriving after the old action is back
  // could end the process, and one arriving after the flag is cleared would set it again.
  signaller.join();
  Daemon::signal_exception = nullptr;
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(SSLConnection, OffersNoHandleAndNoRawIo) {
  // A null pointer is enough here, since the three calls below run the base versions and never
  // reach the TLS object.
  SSLConnection connection(nullptr);
  EXPECT_EQ(ThrownMessage<ExceptionFrom<Connection>>([&] { connection.GetHandle(); }),
            "This connection cannot provide a handle");
  char buffer[4];
  EXPECT_EQ(connection.Read(buffer, 4, 0), -1);
  EXPECT_EQ(connection.Write("x", 1, 0), -1);
}

// Records what it was served with.
class RecordingApplication : public Application {
 public:
  enum Behaviour { kReadRest, kThrowStandard, kThrowOther };
  explicit RecordingApplication(Behaviour behaviour = kReadRest) : behaviour_(behaviour) {}
  void Serve(Connection* connection) override {
    // Counted before any throw, so a test can tell that Serve was entered even when it fails.
    ++served;
    if (behaviour_ == kThrowStandard) throw std::runtime_error("Couldn't read string.");
    // An int does not derive from std::exception, so it reaches the router's catch-all handler
    // rather than the first one.
    if (behaviour_ == kThrowOther) throw 42;
    rest = connection->ReadString();
    connection->WriteString("served");
  }
  int served = 0;
  std::string rest;

 private:
  Behaviour behaviour_;
};

TEST(ApplicationMap, RegistersReplacesAndRemovesByExactToken) {
  RecordingApplication first, second;
  ApplicationMap map;
  EXPECT_EQ(map.Lookup("ZAN1STATUSAP"), nullptr);
  // The trailing space is part of the twelve-character token. The lookups below vary the last
  // byte, the letter case and the length, and each must miss.
  map.Register("ZAN1ARBITER ", &first);
  EXPECT_EQ(map.Lookup("ZAN1ARBITER "), &first);
  EXPECT_EQ(map.Lookup("ZAN1ARBITER\n"), nullptr);
  EXPECT_EQ(map.Lookup("zan1arbiter "), nullptr);
  EXPECT_EQ(map.Lookup("ZAN1ARBITER"), nullptr);
  map.Register("ZAN1ARBITER ", &second);  // the second registration wins
  EXPECT_EQ(map.Lookup("ZAN1ARBITER "), &second);
  map.Unregister("ZAN1ARBITER ");
  // Removing a token that was never registered must do no harm.
  map.Unregister("ZAN1NOTTHERE");
  EXPECT_EQ(map.Lookup("ZAN1ARBITER "), nullptr);
}

TEST(Router, DispatchesByTokenAndLeavesTheRestToTheApplication) {
  RecordingApplication application;
  ApplicationMap map;
  map.Register("ZAN1TESTAPPL", &application);
  Router router(&map, 5000);

  SocketPair pair;
  // Token and request go out in one write; the router reads at most twelve bytes, which leaves
  // "rest of the request" for the application's own read.
  pair.Send("ZAN1TESTAPPLrest of the request");
  router.Connected(pair.agent());
  EXPECT_EQ(application.served, 1);
  EXPECT_EQ(application.rest, "rest of the request");
  EXPECT_EQ(pair.Receive(), "served");

  SocketPair unknown;
  // Differs from the registered token in its last letter only, so a match on a prefix would show
  // up as a second serving.
  unknown.Send("ZAN1TESTAPPX");
  router.Connected(unknown.agent());
  EXPECT_EQ(unknown.Receive(), "unknown application\n");
  EXPECT_EQ(application.served, 1);
}

TEST(Router, NothingAnApplicationThrowsLeavesConnected) {
  for (auto behaviour : {RecordingApplication::kThrowStandard, RecordingApplication::kThrowOther}) {
    RecordingApplication application(behaviour);
    ApplicationMap map;
    map.Register("ZAN1TESTAPPL", &application);
    Router router(&map, 5000);
    SocketPair pair;
    pair.Send("ZAN1TESTAPPL");
    // Connected returns normally for both behaviours because Dispatch catches and logs what Serve
    // throws.
    EXPECT_NO_THROW(router.Connected(pair.agent()));
    EXPECT_EQ(application.served, 1);
  }
}

TEST(Router, ASilentClientIsClosedAfterTheRequestTimeout) {
  RecordingApplication application;
  ApplicationMap map;
  map.Register("ZAN1TESTAPPL", &application);
  Router router(&map, 200);
  SocketPair pair;
  const auto start = std::chrono::steady_clock::now();
  // Nothing is sent and the client's end stays open, so only the 200 ms limit can end this call.
  router.Connected(pair.agent());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(application.served, 0);
}

TEST(Router, InterruptIsTheTerminationCheck) {
  ApplicationMap map;
  Router router(&map, 5000);
  // Runs before the flag is set, to show that the later exception comes from the termination
  // request and not from Interrupt's ordinary work.
  EXPECT_NO_THROW(router.Interrupt());
  EXPECT_EQ(router.PollInterval(), 1);
  Terminating terminating;
  EXPECT_EQ(ThrownMessage<ExceptionFrom<Daemon>>([&] { router.Interrupt(); }),
            "Received termination signal. Shutting down.");
}

}  // namespace
