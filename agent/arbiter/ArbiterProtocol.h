// The arbiter protocol's messages. Every message is a codec message of
// version 1 and size format 2 whose first item is the message code as one
// raw byte, followed by the message's parameters.
#ifndef ZAN_AGENT_ARBITERPROTOCOL_H_
#define ZAN_AGENT_ARBITERPROTOCOL_H_

#include <cstdint>
#include <string>

enum MessageCode : uint8_t {
  // Client to agent.
  CONNECT = 0,     // group name, member name
  CONFIGURE = 1,   // key, value
  KEEP_ALIVE = 2,  // text
  DISCONNECT = 3,  // reason
  SIGNAL = 4,      // text
  // Agent to client, written at once.
  STILL_ALIVE = 5,   // the text of the KeepAlive answered
  PEER_PRESENT = 6,  // member name of a peer already connected
  // Agent to client, through the mailbox.
  PEER_CONNECTED = 7,     // member name
  PEER_SIGNAL = 8,        // member name, text
  PEER_DISCONNECTED = 9,  // member name, reason
  PEER_LOST = 10,         // member name
};

// Version and size format of every arbiter message, and the reader's
// limits: size format 2 at most, at most 4096 bytes of items.
inline constexpr uint64_t kArbiterVersion = 1;
inline constexpr uint64_t kArbiterSizeFormat = 2;
inline constexpr uint64_t kArbiterMaxTotal = 4096;

// The one-byte type item of a message.
std::string MessageCodeString(MessageCode code);

// Encoded messages from the agent to a client.
std::string StillAliveMessage(const std::string& text);
std::string PeerPresentMessage(const std::string& member);
std::string PeerConnectedMessage(const std::string& member);
std::string PeerSignalMessage(const std::string& member, const std::string& text);
std::string PeerDisconnectedMessage(const std::string& member, const std::string& reason);
std::string PeerLostMessage(const std::string& member);

#endif  // ZAN_AGENT_ARBITERPROTOCOL_H_
