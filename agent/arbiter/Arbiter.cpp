/*
 * Runs one client connection as a chain of state objects: Arbiter passes each event to the current
 * state and installs the state its handler returns. Connect builds a ConnectedState, which claims
 * a slot and announces the member. From then on news for peers goes into their mailboxes under the
 * lock, and the client's own mail is sent while one of its later messages is handled. Freeing the
 * slot is tied to the destruction of ConnectedState, so replacing the state is also the cleanup.
 */
#include "Arbiter.h"

#include <climits>
#include <stdexcept>

#include "ArbiterProtocol.h"
#include "ArbiterState.h"

ConnectionState* ConnectionState::Connect(const std::string&, const std::string&) {
  throw std::runtime_error("Unexpected CONNECT");
}

ConnectionState* ConnectionState::Configure(const std::string&, const std::string&) {
  throw std::runtime_error("Unexpected CONFIGURE");
}

ConnectionState* ConnectionState::Disconnect(const std::string&) {
  throw std::runtime_error("Unexpected DISCONNECT");
}

ConnectionState* ConnectionState::KeepAlive(const std::string&) {
  throw std::runtime_error("Unexpected KEEP_ALIVE");
}

ConnectionState* ConnectionState::Signal(const std::string&) {
  throw std::runtime_error("Unexpected SIGNAL");
}

unsigned ConnectionState::GetWaitTime() const { return kDefaultWaitMs; }

ConnectionState* ConnectionState::Error(const std::exception&) { throw std::exception(); }

bool ConnectionState::IsEndState() const { return false; }

ConnectionState* ConnectionState::GetInitialState(ArbiterState* state,
                                                  ArbiterAgentInterface* agent) {
  return new InitialState(state, agent);
}

ConnectionState* InitialState::Connect(const std::string& group, const std::string& member) {
  // Should the answer fail, the peers already know of this member: the
  // state's destruction tells them it is gone and frees the slot.
  auto connected = std::make_unique<ConnectedState>(state_, agent_, group, member);
  connected->SendPresentPeers();
  return connected.release();
}

ConnectionState* InitialState::Error(const std::exception&) {
  return new LostState(state_, agent_);
}

ConnectedState::ConnectedState(ArbiterState* state, ArbiterAgentInterface* agent,
                               const std::string& group, const std::string& member)
    : ConnectionState(state, agent), groupName(group), memberName(member) {
  ArbiterStateLock lock;
  state_->ClaimSlot(groupName, memberName);
  // No destructor runs for an object whose constructor throws, so the catch block must free the
  // slot itself.
  try {
    SendMessageToPeers(PeerConnectedMessage(memberName));
    // Listing under the same lock as the announcement leaves no gap: a member that joined earlier
    // is in this list, and one that joins later posts its own PeerConnected to this slot.
    presentPeers_ = state_->ListPeers(groupName, memberName);
  } catch (...) {
    state_->FreeSlot(groupName, memberName);
    throw;
  }
}

ConnectedState::~ConnectedState() {
  if (released_) return;
  try {
    ArbiterStateLock lock(kReleaseWait);
    SendMessageToPeers(PeerLostMessage(memberName));
    state_->FreeSlot(groupName, memberName);
  } catch (...) {
    // Nothing more can be done on the way out; the lock stayed held by a
    // process that stopped.
  }
}

void ConnectedState::SendPresentPeers() {
  std::vector<std::string> names;
  names.swap(presentPeers_);
  for (const auto& name : names) agent_->SendToClient(PeerPresentMessage(name), connectionTimeout);
}

void ConnectedState::SendMessageToPeers(const std::string& message) {
  state_->PostToPeers(groupName, memberName, message);
}

void ConnectedState::SendMailToClient() {
  std::vector<std::string> mail;
  {
    ArbiterStateLock lock;
    mail = state_->DrainMail(groupName, memberName);
  }
  // The lock is already released here, because a slow client may take up to connectionTimeout per
  // message and would hold up the other connections.
  for (const auto& message : mail) agent_->SendToClient(message, connectionTimeout);
}

ConnectionState* ConnectedState::Configure(const std::string& key, const std::string& value) {
  if (key == "ConnectionTimeout") {
    // Text without leading digits, such as "abc" or "-5", gives 0 and leaves the time-out as it
    // was, while "2500ms" sets 2500.
    const int timeout = LeadingDecimal(value);
    if (timeout > 0) connectionTimeout = static_cast<unsigned>(timeout);
  }
  SendMailToClient();
  return this;
}

ConnectionState* ConnectedState::KeepAlive(const std::string& text) {
  SendMailToClient();
  agent_->SendToClient(StillAliveMessage(text), connectionTimeout);
  return this;
}

ConnectionState* ConnectedState::Signal(const std::string& text) {
  {
    ArbiterStateLock lock;
    SendMessageToPeers(PeerSignalMessage(memberName, text));
  }
  SendMailToClient();
  return this;
}

// Mail is drained before the slot is freed, since SendMailToClient throws once the slot is no
// longer in use. If a step throws, released_ is still false and the destructor frees the slot.
ConnectionState* ConnectedState::Disconnect(const std::string& reason) {
  {
    ArbiterStateLock lock;
    SendMessageToPeers(PeerDisconnectedMessage(memberName, reason));
  }
  SendMailToClient();
  {
    ArbiterStateLock lock;
    state_->FreeSlot(groupName, memberName);
    released_ = true;
  }
  return new DisconnectedState(state_, agent_);
}

ConnectionState* ConnectedState::Error(const std::exception&) {
  // Taking the lock here could fail too; the destruction that follows
  // tells the peers and frees the slot.
  return new LostState(state_, agent_);
}

Arbiter::Arbiter(ArbiterAgentInterface* agent, ArbiterState* state)
    : agent_(agent), state_(ConnectionState::GetInitialState(state, agent)) {}

Arbiter::~Arbiter() = default;

void Arbiter::Install(ConnectionState* next) {
  // A handler that returns `this` must change nothing, as reset would delete the very state it
  // keeps. Otherwise the old state is destroyed here, after its handler has returned.
  if (next != state_.get()) state_.reset(next);
}

void Arbiter::Connect(const std::string& group, const std::string& member) {
  Install(state_->Connect(group, member));
}

void Arbiter::Configure(const std::string& key, const std::string& value) {
  Install(state_->Configure(key, value));
}

void Arbiter::Disconnect(const std::string& reason) { Install(state_->Disconnect(reason)); }

void Arbiter::KeepAlive(const std::string& text) { Install(state_->KeepAlive(text)); }

void Arbiter::Signal(const std::string& text) { Install(state_->Signal(text)); }

void Arbiter::Error(const std::exception& error) { Install(state_->Error(error)); }

unsigned Arbiter::GetWaitTime() const { return state_->GetWaitTime(); }

bool Arbiter::IsCompleted() const { return state_->IsEndState(); }

int LeadingDecimal(const std::string& text) {
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps value within INT_MAX before the next multiplication, so it
    // cannot overflow: "2147483648" returns INT_MAX at its last digit.
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}
