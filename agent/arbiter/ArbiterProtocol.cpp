/*
 * Builds the arbiter's outgoing messages as lists of text items, with the message code first, and
 * encodes them all with one version and size format. Peer messages are posted to mailboxes already
 * encoded, so a connection later sends them on unchanged.
 */
#include "ArbiterProtocol.h"

#include <vector>

#include "utlPBCCodec.h"

namespace {

std::string encode(std::vector<std::string> items) {
  return encode_message(items, kArbiterVersion, kArbiterSizeFormat);
}

}  // namespace

// The string is exactly one byte long, whatever the code's value.
std::string MessageCodeString(MessageCode code) { return std::string(1, static_cast<char>(code)); }

std::string StillAliveMessage(const std::string& text) {
  return encode({MessageCodeString(STILL_ALIVE), text});
}

std::string PeerPresentMessage(const std::string& member) {
  return encode({MessageCodeString(PEER_PRESENT), member});
}

std::string PeerConnectedMessage(const std::string& member) {
  return encode({MessageCodeString(PEER_CONNECTED), member});
}

// The sender's name precedes the text.
std::string PeerSignalMessage(const std::string& member, const std::string& text) {
  return encode({MessageCodeString(PEER_SIGNAL), member, text});
}

std::string PeerDisconnectedMessage(const std::string& member, const std::string& reason) {
  return encode({MessageCodeString(PEER_DISCONNECTED), member, reason});
}

std::string PeerLostMessage(const std::string& member) {
  return encode({MessageCodeString(PEER_LOST), member});
}
