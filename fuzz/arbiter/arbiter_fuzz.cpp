// Fuzz target: one arbiter member's byte stream, served as the service
// serves a connection, against a shared table that holds two members of
// group "g" ("a" and "b") and nothing else. The table lives in ordinary
// memory; the lock is the real one.
//
// Whatever the stream holds, the connection must reach an end state, leave
// no slot of its own behind, keep every mailbox within its ring, and write
// to its client only whole, well-formed messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Arbiter.h"
#include "ArbiterApplication.h"
#include "ArbiterProtocol.h"
#include "ArbiterState.h"
#include "Connection.h"
#include "utlPBCCodec.h"

namespace {

// The member's side of the connection: its bytes, handed out in the pieces
// the stream's own first byte chooses, then end of input.
class StreamConnection : public Connection {
 public:
  StreamConnection(const uint8_t* data, size_t size, size_t piece)
      : data_(data), size_(size), piece_(piece) {}
  int WriteString(const std::string& text) override {
    written += text;
    return static_cast<int>(text.size());
  }
  std::string ReadString() override { throw std::runtime_error("Couldn't read string."); }
  void AuthenticateClient() override {}
  std::string GetClientName() override { return {}; }
  int Read(char* buffer, unsigned long size, unsigned long) override {
    size_t n = size_ - pos_;
    if (n > size) n = size;
    if (n > piece_) n = piece_;
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  int Write(const char* data, unsigned long size, unsigned long) override {
    written.append(data, size);
    return static_cast<int>(size);
  }

  std::string written;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t piece_;
  size_t pos_ = 0;
};

// The slots one connection can reach: the two members' and the first free
// one, which a connection with a name of its own claims.
constexpr size_t kReachable = 3;

// The table as each input finds it. Set up once; between inputs only the
// reachable slots are put back, since setting up the whole table (over two
// megabytes) would cost more than the input itself.
ArbiterState* FreshState() {
  static auto* state = static_cast<ArbiterState*>(std::calloc(1, sizeof(ArbiterState)));
  static PeerSlot* pristine = [] {
    state->SetUp();
    state->ClaimSlot("g", "a");
    state->ClaimSlot("g", "b");
    auto* copy = static_cast<PeerSlot*>(std::malloc(kReachable * sizeof(PeerSlot)));
    std::memcpy(static_cast<void*>(copy), state->slots.elements, kReachable * sizeof(PeerSlot));
    return copy;
  }();
  std::memcpy(static_cast<void*>(state->slots.elements), pristine, kReachable * sizeof(PeerSlot));
  return state;
}

// A slot beyond the reachable ones must still be as set up: free, unnamed,
// with an empty mailbox.
bool Untouched(const PeerSlot& slot) {
  return !slot.inUse && slot.groupName.count == 0 && slot.memberName.count == 0 &&
         slot.mailRead == 0 && slot.mailWrite == 0 && slot.overflowed == 0 &&
         slot.mail.count == kMailboxEntries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] == 0 ? MessageProcessor::kReadSize : data[0];
  StreamConnection connection(data + 1, size - 1, piece);
  ArbiterState* state = FreshState();
  {
    ConnectionInterface client(&connection);
    Arbiter arbiter(&client, state);
    MessageProcessor processor(&connection, &arbiter);
    // Every read ends the connection once the stream is used up, so this
    // loop ends; a bound makes a fault in that show as a finding.
    for (int round = 0; !arbiter.IsCompleted(); ++round) {
      if (round > 100000) std::abort();
      try {
        processor.ProcessNext(arbiter.GetWaitTime());
      } catch (const std::exception& e) {
        arbiter.Error(e);
      }
    }
  }

  // Only the two members the table started with may hold slots (a member
  // that took one of their names shared that slot and freed it on leaving).
  if (state->initialized != 1 || state->slots.count != kPeerSlots) std::abort();
  for (size_t i = kReachable; i < kPeerSlots; ++i)
    if (!Untouched(state->slots.elements[i])) std::abort();
  size_t in_use = 0;
  for (PeerSlot& slot : state->slots) {
    if (!slot.inUse) continue;
    ++in_use;
    if (slot.Group() != "g" || (slot.Member() != "a" && slot.Member() != "b")) std::abort();
    if (slot.PendingMail() >= kMailboxEntries) std::abort();
    for (const std::string& message : slot.TakeMail()) {
      if (message.empty() || message.size() > MailEntry::capacity()) std::abort();
    }
  }
  if (in_use > 2) std::abort();

  // The client's side: "OK" is not written here (the service writes it), so
  // the output is messages only, one after another, each complete.
  std::istringstream out(connection.written, std::ios::binary);
  std::vector<std::string> items;
  while (static_cast<size_t>(out.tellg()) < connection.written.size()) {
    const auto before = out.tellg();
    read_message(out, items, kArbiterSizeFormat, 1 << 20);
    if (out.tellg() == before || items.empty()) std::abort();
    if (items[0].size() != 1 || items[0][0] < STILL_ALIVE || items[0][0] > PEER_LOST) std::abort();
  }
  return 0;
}
