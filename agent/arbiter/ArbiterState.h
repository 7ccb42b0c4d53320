// The state that all arbiter connections share: a fixed table of peer slots
// kept in the shared block "AState", one slot per connected member, each
// with a mailbox of encoded messages waiting for that member's client.
//
// The block is an anonymous shared mapping that the serving process makes
// before it forks connection processes, so the layout is plain data only
// (no pointers, no virtuals) and text is stored as bytes without a
// terminator. Nothing in it is read or written without ArbiterStateLock.
//
// Two connections are peers when their group names are equal and their
// member names differ. A connection's own slot is the in-use slot with both
// of its names.
#ifndef ZAN_AGENT_ARBITERSTATE_H_
#define ZAN_AGENT_ARBITERSTATE_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Mutex.h"

// Name of the shared block and of the lock that guards it.
inline constexpr char kArbiterBlockName[] = "AState";
inline constexpr char kArbiterLockName[] = "ASLock";

// Names under which earlier versions kept the block and the lock in
// /dev/shm; removed where found.
inline constexpr char kLegacyBlockObject[] = "/AState";
inline constexpr char kLegacyLockObject[] = "/ZANAgentASLock";

// Up to N elements of T followed by their count. Assign() copies a sequence
// to the front and leaves the elements after it as they are.
template <typename T, std::size_t N>
struct SizedArray {
  T elements[N];
  uint64_t count;

  static constexpr std::size_t capacity() { return N; }

  // Throws std::runtime_error if the sequence holds more than N elements;
  // the array is then unchanged.
  template <typename It>
  void Assign(It first, It last) {
    const auto n = static_cast<std::size_t>(last - first);
    if (n > N) throw std::runtime_error("Tried to build a SizedArray with too many elements.");
    for (std::size_t i = 0; i < n; ++i) elements[i] = first[i];
    count = n;
  }

  // The count as stored, bounded by the capacity, so that a damaged block
  // can never lead a reader outside the array.
  std::size_t size() const { return count < N ? static_cast<std::size_t>(count) : N; }
  T* begin() { return elements; }
  T* end() { return elements + size(); }
  const T* begin() const { return elements; }
  const T* end() const { return elements + size(); }
};

using SlotName = SizedArray<char, 256>;
using MailEntry = SizedArray<char, 1024>;

inline constexpr std::size_t kMailboxEntries = 32;
inline constexpr std::size_t kPeerSlots = 64;

struct PeerSlot {
  bool inUse;
  SlotName groupName;
  SlotName memberName;
  SizedArray<MailEntry, kMailboxEntries> mail;
  uint64_t mailRead;    // next entry to deliver
  uint64_t mailWrite;   // next entry to fill
  uint64_t overflowed;  // nonzero once a membership message was lost

  // Appends an encoded message to the mailbox. A message over 1024 bytes is
  // refused ("Tried to build a SizedArray with too many elements.") and the
  // mailbox is left as it was. The ring holds at most 31 undelivered
  // messages. A post to a full mailbox makes room by discarding the oldest
  // undelivered signal (PEER_SIGNAL): membership messages are never
  // discarded for anything. When the ring holds nothing but membership
  // messages, the new one is not stored either and the mailbox is marked
  // overflowed: its member has missed who came and went.
  void PostMessage(std::string_view message);

  // Removes and returns every undelivered message, oldest first. Throws
  // "Arbiter mailbox overflowed; the member must reconnect." once the
  // mailbox has overflowed (the messages stay).
  std::vector<std::string> TakeMail();

  // Number of undelivered messages.
  std::size_t PendingMail() const;

  // Prepares a free slot for a new owner: names set, mailbox empty.
  void Claim(std::string_view group, std::string_view member);

  std::string_view Group() const { return {groupName.begin(), groupName.size()}; }
  std::string_view Member() const { return {memberName.begin(), memberName.size()}; }
};

struct ArbiterState {
  uint64_t initialized;
  SizedArray<PeerSlot, kPeerSlots> slots;

  // Sets the table up when the block is fresh (initialized == 0): every slot
  // free, names and mailboxes empty. Does nothing afterwards.
  void SetUp();

  // Finds the own slot or takes the first free one (names stored, mailbox
  // emptied, inUse set last). An existing own slot is shared unchanged,
  // undelivered messages included. Throws "Arbiter state is out of free
  // slots." or, for a name over 256 bytes, "Tried to build a SizedArray with
  // too many elements." (no slot is taken then).
  PeerSlot& ClaimSlot(const std::string& group, const std::string& member);

  // Posts `message` to every peer of (group, member), in table order.
  void PostToPeers(const std::string& group, const std::string& member, const std::string& message);

  // The member names of every peer of (group, member), in table order.
  std::vector<std::string> ListPeers(const std::string& group, const std::string& member) const;

  // Empties the own mailbox and returns its messages in posting order.
  // Throws "Couldn't find our slot in arbiter state." without an own slot.
  std::vector<std::string> DrainMail(const std::string& group, const std::string& member);

  // Clears inUse of the own slot, if there is one.
  void FreeSlot(const std::string& group, const std::string& member);

  // Every way in which the table breaks its own rules, one line each; empty
  // when it keeps them all. A set-up table keeps its 64 slots; an in-use
  // slot has names of at most 256 bytes, its 32 mailbox entries, both ring
  // indices inside the ring and an overflow mark of 0 or 1; every message
  // waiting in a mailbox is one whole mailed message (PeerConnected,
  // PeerSignal, PeerDisconnected or PeerLost with its parameters) of at most
  // 1024 bytes; no two in-use slots carry the same pair of names. Only
  // reads: for checking a copy of the block, or the block itself under the
  // lock.
  std::vector<std::string> Faults() const;
};

// The block lives in shared memory mapped at different addresses and is
// only ever zero-filled, copied or written field by field.
static_assert(std::is_standard_layout_v<ArbiterState>);
static_assert(std::is_trivially_copyable_v<ArbiterState>);
static_assert(std::is_standard_layout_v<PeerSlot>);
static_assert(std::is_trivially_copyable_v<PeerSlot>);

// True for an in-use slot of the same group with a different member name.
// Holds copies of the names.
class IsPeer {
 public:
  IsPeer(std::string group, std::string member)
      : group_(std::move(group)), member_(std::move(member)) {}
  bool operator()(const PeerSlot& slot) const {
    return slot.inUse && slot.Group() == group_ && slot.Member() != member_;
  }

 private:
  std::string group_;
  std::string member_;
};

// True for the in-use slot with both names. Refers to the caller's strings.
class IsSpecifiedSlot {
 public:
  IsSpecifiedSlot(const std::string& group, const std::string& member)
      : group_(group), member_(member) {}
  bool operator()(const PeerSlot& slot) const {
    return slot.inUse && slot.Group() == group_ && slot.Member() == member_;
  }

 private:
  const std::string& group_;
  const std::string& member_;
};

// Applies `action` to every element of [first, last) for which `predicate`
// holds, in order.
template <typename It, typename Predicate, typename Action>
void apply_if(It first, It last, Predicate predicate, Action action) {
  for (; first != last; ++first) {
    if (predicate(*first)) action(*first);
  }
}

// The action that posts one fixed message to a slot.
class PostMessage {
 public:
  explicit PostMessage(const std::string& message) : message_(message) {}
  void operator()(PeerSlot& slot) const { slot.PostMessage(message_); }

 private:
  const std::string& message_;
};

// Holds the arbiter lock for its own lifetime.
class ArbiterStateLock {
 public:
  ArbiterStateLock() : lock_(GetMutex()) {}
  explicit ArbiterStateLock(std::chrono::milliseconds timeout) : lock_(GetMutex(), timeout) {}
  ArbiterStateLock(const ArbiterStateLock&) = delete;
  ArbiterStateLock& operator=(const ArbiterStateLock&) = delete;

  // The arbiter mutex ("ASLock"), created on first use and kept for the
  // life of the process. The serving process makes it before it forks, so
  // that every connection process shares it.
  static Mutex& GetMutex();

 private:
  MutexLock lock_;
};

#endif  // ZAN_AGENT_ARBITERSTATE_H_
