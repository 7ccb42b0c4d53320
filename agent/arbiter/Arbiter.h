// The per-connection state machine of the arbiter.
//
// Each arbiter client connection is driven by one Arbiter, which owns the
// connection's current ConnectionState. The client's messages arrive as
// events (Connect, Configure, KeepAlive, Disconnect, Signal), failures as
// Error. A state handles an event by updating the shared ArbiterState under
// ArbiterStateLock, posting peer messages into the peers' mailboxes and
// writing to its own client (always with the lock released), and names the
// state that follows. If a handler throws, the current state stays; the
// caller then passes the failure to Error, which ends the connection.
//
//   Initial   --Connect-->    Connected   (slot claimed, peers told)
//   Initial   --Error-->      Lost        (nobody knew of it)
//   Connected --Disconnect--> Disconnected (PeerDisconnected, slot freed)
//   Connected --Error-->      Lost        (PeerLost, slot freed)
// Any other event is refused with "Unexpected <EVENT>". However a Connected
// state ends (an error, an exception that leaves the arbiter, a failed
// Connect), its destruction tells the peers PeerLost and frees the slot
// unless a Disconnect already did.
#ifndef ZAN_AGENT_ARBITER_H_
#define ZAN_AGENT_ARBITER_H_

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

struct ArbiterState;

// The events a client can cause.
class ArbiterPeerInterface {
 public:
  virtual void Connect(const std::string& group, const std::string& member) = 0;
  virtual void Configure(const std::string& key, const std::string& value) = 0;
  virtual void Disconnect(const std::string& reason) = 0;
  virtual void KeepAlive(const std::string& text) = 0;
  virtual ~ArbiterPeerInterface() = default;
};

// The way back to this connection's client.
class ArbiterAgentInterface {
 public:
  // Writes one encoded message to the client, waiting at most `timeoutMs`.
  virtual void SendToClient(const std::string& message, unsigned timeoutMs) = 0;
  virtual ~ArbiterAgentInterface() = default;
};

class ConnectionState {
 public:
  // Wait for the client's first message, and the default connection
  // time-out, in milliseconds.
  static constexpr unsigned kDefaultWaitMs = 5000;

  ConnectionState(ArbiterState* state, ArbiterAgentInterface* agent)
      : state_(state), agent_(agent) {}
  virtual ~ConnectionState() = default;
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  // Each returns the state current afterwards: `this`, or a new state that
  // the caller takes ownership of (and then destroys this one). The base
  // versions refuse the event with "Unexpected CONNECT" and so on.
  virtual ConnectionState* Connect(const std::string& group, const std::string& member);
  virtual ConnectionState* Configure(const std::string& key, const std::string& value);
  virtual ConnectionState* Disconnect(const std::string& reason);
  virtual ConnectionState* KeepAlive(const std::string& text);
  virtual ConnectionState* Signal(const std::string& text);
  // How long the connection waits for the client's next message.
  virtual unsigned GetWaitTime() const;
  // Returns the next state. The base version throws: only end states keep
  // it, and nothing passes an error to an end state.
  virtual ConnectionState* Error(const std::exception& error);
  virtual bool IsEndState() const;

  static ConnectionState* GetInitialState(ArbiterState* state, ArbiterAgentInterface* agent);

 protected:
  ArbiterState* state_;
  ArbiterAgentInterface* agent_;
};

// Before Connect.
class InitialState : public ConnectionState {
 public:
  using ConnectionState::ConnectionState;
  ConnectionState* Connect(const std::string& group, const std::string& member) override;
  ConnectionState* Error(const std::exception& error) override;
};

// After a successful Connect: the connection owns (or shares) the slot with
// its two names.
class ConnectedState : public ConnectionState {
 public:
  // The Connect transition: claims the slot, posts PeerConnected to the
  // peers and notes the peers already present, all under the lock.
  ConnectedState(ArbiterState* state, ArbiterAgentInterface* agent, const std::string& group,
                 const std::string& member);
  // Unless Disconnect freed the slot: posts PeerLost to the peers and frees
  // it, waiting up to kReleaseWait for the lock. Never throws.
  ~ConnectedState() override;

  // The longest the way out waits for the lock; the holders of the lock
  // never wait for anything outside, so only a stopped process takes it
  // that long.
  static constexpr std::chrono::milliseconds kReleaseWait{60000};

  ConnectionState* Configure(const std::string& key, const std::string& value) override;
  ConnectionState* Disconnect(const std::string& reason) override;
  ConnectionState* KeepAlive(const std::string& text) override;
  ConnectionState* Signal(const std::string& text) override;
  unsigned GetWaitTime() const override { return connectionTimeout; }
  ConnectionState* Error(const std::exception& error) override;

  // Sends PeerPresent for each peer noted at Connect, in table order.
  void SendPresentPeers();
  // Posts an encoded message to every peer; the caller holds the lock.
  void SendMessageToPeers(const std::string& message);
  // Drains the own mailbox under the lock, then sends the messages in
  // posting order. Throws "Couldn't find our slot in arbiter state." when
  // the slot is no longer in use.
  void SendMailToClient();

  const std::string groupName;
  const std::string memberName;
  unsigned connectionTimeout = kDefaultWaitMs;

 private:
  std::vector<std::string> presentPeers_;
  bool released_ = false;
};

// The connection is over; the application stops serving it.
class EndState : public ConnectionState {
 public:
  bool IsEndState() const override { return true; }

 protected:
  using ConnectionState::ConnectionState;
};

class LostState : public EndState {
 public:
  using EndState::EndState;
};

class DisconnectedState : public EndState {
 public:
  using EndState::EndState;
};

class Arbiter : public ArbiterPeerInterface {
 public:
  // Starts in the initial state.
  Arbiter(ArbiterAgentInterface* agent, ArbiterState* state);
  ~Arbiter() override;

  void Connect(const std::string& group, const std::string& member) override;
  void Configure(const std::string& key, const std::string& value) override;
  void Disconnect(const std::string& reason) override;
  void KeepAlive(const std::string& text) override;
  void Signal(const std::string& text);
  void Error(const std::exception& error);
  unsigned GetWaitTime() const;
  bool IsCompleted() const;

  // The current state, for inspection.
  const ConnectionState& State() const { return *state_; }

 private:
  void Install(ConnectionState* next);

  ArbiterAgentInterface* agent_;
  std::unique_ptr<ConnectionState> state_;
};

// Reads the leading decimal digits of `text` as a signed 32-bit number
// (values beyond its range are held at the largest one); 0 when there are
// none.
int LeadingDecimal(const std::string& text);

#endif  // ZAN_AGENT_ARBITER_H_
