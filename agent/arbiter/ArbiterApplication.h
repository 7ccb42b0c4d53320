// The arbiter service, registered under "ZAN1ARBITER ".
//
// Members of a mirror group connect, name their group and themselves with a
// Connect message, learn which peers are present, and have their peers'
// events relayed to them. Each connection is served in its own process; the
// connections meet only in the shared block "AState" under the lock
// "ASLock" (see ArbiterState.h), both made by the application in the
// serving process, before any connection process is forked. Neither has a
// name in the file system, so no other user can create, hold or remove
// them, and they go with the last process of the worker that made them.
//
// The exchange after the token: the agent writes "OK"; from then on both
// directions carry bare codec messages (version 1, size format 2) one after
// another. The client sends Connect, then Configure, KeepAlive and Signal
// messages, and finally Disconnect; the agent answers as the state machine
// in Arbiter.h says. Any failure ends the connection as lost. The first
// message must arrive within the request timeout (RequestTimeoutMs()).
#ifndef ZAN_AGENT_ARBITERAPPLICATION_H_
#define ZAN_AGENT_ARBITERAPPLICATION_H_

#include <string>

#include "Application.h"
#include "Arbiter.h"
#include "ArbiterProtocol.h"
#include "Loggable.h"
#include "MessageFrame.h"

class Connection;
struct ArbiterState;

class ArbiterApplication : public Application, public Loggable {
 public:
  // Makes the lock and an empty table, so each start of the application
  // server begins afresh. Throws std::runtime_error when either cannot be
  // made.
  ArbiterApplication();

  // Removes the /dev/shm objects in which earlier versions kept the block
  // and the lock, where found. The supervising agent calls it as root
  // before it gives up root, and again when it terminates.
  static void RemoveSharedObjects();

  // Serves one arbiter client until its connection reaches an end state.
  void Serve(Connection* connection) override;

 private:
  ArbiterState* state_;
  unsigned firstMessageWaitMs_;
};

// Writes messages to the client over the connection.
class ConnectionInterface : public ArbiterAgentInterface {
 public:
  explicit ConnectionInterface(Connection* connection) : connection_(connection) {}

  // Writes the whole message within `timeoutMs`, continuing a write that
  // the connection accepts only in part. A message of which nothing could
  // be written in time is dropped. One that was cut off half-way would
  // leave the client unable to find the next message, so that throws
  // "Message write failed." and the connection ends.
  void SendToClient(const std::string& message, unsigned timeoutMs) override;

 private:
  Connection* connection_;
};

// Reads the client's messages and hands each to the Arbiter as one event.
class MessageProcessor {
 public:
  // Input is read in pieces of this size; a message may hold at most this
  // many bytes of items.
  static constexpr unsigned kReadSize = 4096;

  MessageProcessor(Connection* connection, Arbiter* arbiter)
      : connection_(connection), arbiter_(arbiter) {}

  // Decodes the next whole message, reading from the connection as needed,
  // and dispatches it. The whole message must arrive within `waitMs` of the
  // call. Throws std::runtime_error for a read that fails or times out
  // ("Message read failed."), a malformed message (the codec's texts, or
  // "Received empty message", "Message type is too long", "Unknown peer
  // message code received", "Wrong number of parameters in ... message"),
  // and passes on whatever the event's handler throws. After it has thrown,
  // the connection is at its end: it must not be called again.
  void ProcessNext(unsigned waitMs);

 private:
  // Bytes received; those before start_ belong to messages already handled.
  std::string buffer_;
  size_t start_ = 0;
  // The framing of the message that starts at start_.
  MessageFrame frame_{kArbiterSizeFormat, kArbiterMaxTotal};
  Connection* connection_;
  Arbiter* arbiter_;
};

#endif  // ZAN_AGENT_ARBITERAPPLICATION_H_
