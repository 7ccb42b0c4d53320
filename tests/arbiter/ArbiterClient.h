// A mirror-group member as the agent sees it: one TCP connection that
// speaks the arbiter protocol. Used by the whole-program tests and the
// benchmark.
//
// ArbiterClient works in the calling process. MemberProcess runs an
// ArbiterClient in a process of its own (the program arbiter_member) and
// drives it over a socket pair, so that each member of a test is a separate
// process while the test itself reads as one sequence of steps.
#ifndef ZAN_TESTS_ARBITER_ARBITERCLIENT_H_
#define ZAN_TESTS_ARBITER_ARBITERCLIENT_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zan_test {

using Items = std::vector<std::string>;

// Encoded arbiter messages (version 1, size format 2).
std::string Encode(const Items& items);
std::string Code(int code);
std::string ConnectMsg(const std::string& group, const std::string& member);
std::string ConfigureMsg(const std::string& key, const std::string& value);
std::string KeepAliveMsg(const std::string& text);
std::string SignalMsg(const std::string& text);
std::string DisconnectMsg(const std::string& reason);

// Decoded messages from the agent, as the tests expect them.
Items StillAlive(const std::string& text);
Items PeerPresent(const std::string& member);
Items PeerConnected(const std::string& member);
Items PeerSignal(const std::string& member, const std::string& text);
Items PeerDisconnected(const std::string& member, const std::string& reason);
Items PeerLost(const std::string& member);

class ArbiterClient {
 public:
  ArbiterClient() = default;
  ~ArbiterClient();
  ArbiterClient(const ArbiterClient&) = delete;
  ArbiterClient& operator=(const ArbiterClient&) = delete;

  // Connects to 127.0.0.1:port, sends the arbiter token and waits for "OK".
  // A `receiveBuffer` above 0 shrinks the socket's receive buffer first, so
  // that a client that stops reading stalls the agent's writes early.
  // Returns an error text, empty on success.
  std::string Open(int port, std::chrono::milliseconds timeout, int receiveBuffer = 0);
  // Writes all bytes; false when the connection is gone.
  bool SendRaw(const std::string& bytes);
  // The next message, or nothing after `timeout` or when the agent closed
  // the connection (then Closed() is true).
  std::optional<Items> Receive(std::chrono::milliseconds timeout);
  // Waits until the agent closes the connection, discarding what arrives.
  bool WaitClosed(std::chrono::milliseconds timeout);
  bool Closed() const { return closed_; }
  void Close();

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string buffer_;
};

// The member's side: serves the commands that arrive on descriptor
// `control` with an ArbiterClient connected to the agent at `port`. Never
// returns.
[[noreturn]] void ServeMember(int control, int port, int receiveBuffer);

class MemberProcess {
 public:
  // Starts the member's process, which connects to the agent at once. The
  // process is a program of its own rather than a bare fork: a test that
  // starts members from several threads would otherwise fork while another
  // thread holds the allocator's lock, and the child would wait for it
  // for ever.
  explicit MemberProcess(int port, int receiveBuffer = 0);
  // Ends the member's process (closing its connection) and reaps it.
  ~MemberProcess();
  MemberProcess(const MemberProcess&) = delete;
  MemberProcess& operator=(const MemberProcess&) = delete;

  // Empty when the connection was set up, else why not.
  const std::string& open_error() const { return open_error_; }
  pid_t pid() const { return pid_; }

  bool Send(const std::string& bytes);
  std::optional<Items> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Every message that arrives until `quiet` passes without one; the first
  // may take up to `first` (use it when a reply is expected).
  std::vector<Items> ReceiveAll(std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                                std::chrono::milliseconds first = std::chrono::milliseconds(0));
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes the member's connection; the process stays until destruction.
  void Close();

  // Sends Connect followed by a KeepAlive in one write and returns what
  // arrives before the StillAlive: the PeerPresent messages (and any mail).
  std::vector<Items> Connect(const std::string& group, const std::string& member);
  // Sends KeepAlive and returns everything up to and including StillAlive.
  std::vector<Items> KeepAlive(const std::string& text = "k");

 private:
  Items Call(const Items& command);

  pid_t pid_ = -1;
  int control_ = -1;
  std::string open_error_;
};

}  // namespace zan_test

#endif  // ZAN_TESTS_ARBITER_ARBITERCLIENT_H_
