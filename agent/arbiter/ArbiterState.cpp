/*
 * Passes encoded messages between connected members through a ring-shaped mailbox in each slot of
 * one shared table. SetUp must have run on a zero-filled block first; then ClaimSlot gives a
 * connection its slot, PostToPeers fills the mailboxes of its peers, DrainMail empties its own and
 * FreeSlot gives the slot up. Slots are found by linear search with the predicates IsPeer and
 * IsSpecifiedSlot. Messages are decoded only to pick a signal to drop from a full ring, and in
 * Faults, which checks the table without changing it. The table methods take no lock themselves,
 * so the caller holds an ArbiterStateLock around them.
 */
#include "ArbiterState.h"

#include <algorithm>
#include <sstream>

#include "ArbiterProtocol.h"
#include "utlPBCCodec.h"

namespace {

uint64_t next_index(uint64_t index) { return (index + 1) % kMailboxEntries; }

// The search is bounded by the stored count, so on a zero-filled table that SetUp has not seen it
// finds nothing, and ClaimSlot would report that no slot is free.
template <typename Predicate>
PeerSlot* find_slot(SizedArray<PeerSlot, kPeerSlots>& slots, Predicate predicate) {
  auto* it = std::find_if(slots.begin(), slots.end(), predicate);
  return it == slots.end() ? nullptr : it;
}

// True for a PeerSignal message.
bool IsSignal(std::string_view message) {
  std::istringstream in(std::string(message), std::ios::binary);
  std::vector<std::string> items;
  try {
    read_message(in, items, kArbiterSizeFormat, kArbiterMaxTotal);
  } catch (const std::exception&) {
    // An undecodable message counts as no signal, so PostMessage neither picks it as the one to
    // discard nor drops it without setting the overflow mark.
    return false;
  }
  return !items.empty() && items[0] == MessageCodeString(PEER_SIGNAL);
}

}  // namespace

// One of the 32 entries always stays open, because equal indices mean an empty ring. With mailRead
// 5 and mailWrite 4 the ring is full at 31 messages, since next_index(4) is 5.
void PeerSlot::PostMessage(std::string_view message) {
  if (message.size() > MailEntry::capacity()) {
    throw std::runtime_error("Tried to build a SizedArray with too many elements.");
  }
  // The indices live in shared memory; keep them inside the ring whatever
  // they hold.
  uint64_t write = mailWrite % kMailboxEntries;
  const uint64_t read = mailRead % kMailboxEntries;
  if (next_index(write) == read) {
    // Full: close the gap left by the oldest signal, moving the messages
    // before it one place on.
    uint64_t victim = read;
    auto text = [this](uint64_t at) {
      return std::string_view(mail.elements[at].begin(), mail.elements[at].size());
    };
    while (victim != write && !IsSignal(text(victim))) victim = next_index(victim);
    // The scan ran from the oldest message up to the open entry without meeting a signal.
    if (victim == write) {
      // Only membership messages wait: a new signal is the one to go.
      if (!IsSignal(message)) overflowed = 1;
      return;
    }
    // Walks backwards from the victim so that each entry is copied before it is overwritten, which
    // keeps the order of the rest. With read 30 and victim 1, entry 0 goes to 1, 31 to 0 and 30 to
    // 31; mailRead then becomes 31 and entry 30 is the open one.
    for (uint64_t at = victim; at != read;) {
      const uint64_t before = (at + kMailboxEntries - 1) % kMailboxEntries;
      mail.elements[at] = mail.elements[before];
      at = before;
    }
    mailRead = next_index(read);
  }
  // The entry joins the queue only when mailWrite moves past it, so it is filled first.
  mail.elements[write].Assign(message.begin(), message.end());
  mailWrite = next_index(write);
}

std::vector<std::string> PeerSlot::TakeMail() {
  if (overflowed != 0) {
    throw std::runtime_error("Arbiter mailbox overflowed; the member must reconnect.");
  }
  // The messages are copied out before mailRead moves, so if a copy throws, the mailbox still
  // holds them all.
  std::vector<std::string> out;
  uint64_t read = mailRead % kMailboxEntries;
  const uint64_t write = mailWrite % kMailboxEntries;
  while (read != write) {
    const MailEntry& entry = mail.elements[read];
    out.emplace_back(entry.begin(), entry.end());
    read = next_index(read);
  }
  mailRead = read;
  return out;
}

std::size_t PeerSlot::PendingMail() const {
  const uint64_t read = mailRead % kMailboxEntries;
  const uint64_t write = mailWrite % kMailboxEntries;
  // Adding the ring size first keeps the unsigned difference from wrapping below zero: read 30 and
  // write 2 give (2 + 32 - 30) % 32 = 4.
  return static_cast<std::size_t>((write + kMailboxEntries - read) % kMailboxEntries);
}

void PeerSlot::Claim(std::string_view group, std::string_view member) {
  groupName.Assign(group.begin(), group.end());
  memberName.Assign(member.begin(), member.end());
  // Equal indices alone make the mailbox empty; old entries keep their bytes. Clearing the
  // overflow mark here is what lets a member receive mail again after it gave up an overflowed
  // slot.
  mailRead = 0;
  mailWrite = 0;
  overflowed = 0;
  inUse = true;
}

void ArbiterState::SetUp() {
  if (initialized != 0) return;
  initialized = 1;
  // Goes over the raw elements, because the count of a fresh block is still 0 and begin() to end()
  // would be an empty range.
  for (PeerSlot& slot : slots.elements) {
    slot.inUse = false;
    slot.groupName.count = 0;
    slot.memberName.count = 0;
    for (MailEntry& entry : slot.mail.elements) entry.count = 0;
    // This count stays at 32 whatever is waiting; the two indices alone tell how many messages
    // there are.
    slot.mail.count = kMailboxEntries;
    slot.mailRead = 0;
    slot.mailWrite = 0;
    slot.overflowed = 0;
  }
  slots.count = kPeerSlots;
}

PeerSlot& ArbiterState::ClaimSlot(const std::string& group, const std::string& member) {
  // An own slot that has overflowed is returned with its mark still set, so it has to be freed
  // before a new claim can clear it.
  if (PeerSlot* own = find_slot(slots, IsSpecifiedSlot(group, member))) return *own;
  PeerSlot* free = find_slot(slots, [](const PeerSlot& slot) { return !slot.inUse; });
  if (free == nullptr) throw std::runtime_error("Arbiter state is out of free slots.");
  // Check both names before writing either, so that a refused claim leaves
  // the slot exactly as it was.
  if (group.size() > SlotName::capacity() || member.size() > SlotName::capacity()) {
    throw std::runtime_error("Tried to build a SizedArray with too many elements.");
  }
  free->Claim(group, member);
  return *free;
}

void ArbiterState::PostToPeers(const std::string& group, const std::string& member,
                               const std::string& message) {
  // Checked before the first post, so that an oversized message reaches no peer at all and is
  // refused even when there are none. A peer whose mailbox is full does not throw, so the peers
  // after it still get the message.
  if (message.size() > MailEntry::capacity()) {
    throw std::runtime_error("Tried to build a SizedArray with too many elements.");
  }
  apply_if(slots.begin(), slots.end(), IsPeer(group, member), ::PostMessage(message));
}

std::vector<std::string> ArbiterState::ListPeers(const std::string& group,
                                                 const std::string& member) const {
  std::vector<std::string> names;
  const IsPeer is_peer(group, member);
  for (const PeerSlot& slot : slots) {
    // Member() is a view into the shared block; the copy stays valid after the lock is released
    // and the slot reused.
    if (is_peer(slot)) names.emplace_back(slot.Member());
  }
  return names;
}

std::vector<std::string> ArbiterState::DrainMail(const std::string& group,
                                                 const std::string& member) {
  PeerSlot* own = find_slot(slots, IsSpecifiedSlot(group, member));
  if (own == nullptr) throw std::runtime_error("Couldn't find our slot in arbiter state.");
  return own->TakeMail();
}

void ArbiterState::FreeSlot(const std::string& group, const std::string& member) {
  // Names and mail stay in the slot, but every search tests inUse first, and Claim resets them for
  // the next owner.
  if (PeerSlot* own = find_slot(slots, IsSpecifiedSlot(group, member))) own->inUse = false;
}

namespace {

// What is wrong with one waiting message, or nothing.
std::string MailFault(std::string_view message) {
  if (message.empty()) return "empty message";
  std::istringstream in(std::string(message), std::ios::binary);
  std::vector<std::string> items;
  try {
    read_message(in, items, kArbiterSizeFormat, kArbiterMaxTotal);
  } catch (const std::exception& e) {
    return std::string("undecodable message: ") + e.what();
  }
  // Bytes left over after the first message leave the read position short of the size.
  if (static_cast<std::size_t>(in.tellg()) != message.size()) return "not one whole message";
  if (items.empty() || items[0].size() != 1) return "no one-byte message code";
  // Counts the code item too: a PEER_SIGNAL is code, member name and text, so 3.
  std::size_t want = 0;
  switch (static_cast<uint8_t>(items[0][0])) {
    case PEER_CONNECTED:
    case PEER_LOST:
      want = 2;
      break;
    case PEER_SIGNAL:
    case PEER_DISCONNECTED:
      want = 3;
      break;
    default:
      return "message code " + std::to_string(static_cast<uint8_t>(items[0][0])) +
             " is never mailed";
  }
  if (items.size() != want) return "wrong number of parameters";
  return {};
}

}  // namespace

std::vector<std::string> ArbiterState::Faults() const {
  std::vector<std::string> faults;
  if (initialized == 0) return faults;  // fresh: nothing set up yet
  if (initialized != 1) faults.push_back("initialized is " + std::to_string(initialized));
  if (slots.count != kPeerSlots) faults.push_back("slot count is " + std::to_string(slots.count));
  for (std::size_t i = 0; i < kPeerSlots; ++i) {
    const PeerSlot& slot = slots.elements[i];
    if (!slot.inUse) continue;
    const std::string at = "slot " + std::to_string(i) + ": ";
    auto fault = [&](const std::string& text) { faults.push_back(at + text); };
    if (slot.groupName.count > SlotName::capacity()) fault("group name too long");
    if (slot.memberName.count > SlotName::capacity()) fault("member name too long");
    if (slot.mail.count != kMailboxEntries)
      fault("mailbox count " + std::to_string(slot.mail.count));
    if (slot.overflowed > 1) fault("overflow mark " + std::to_string(slot.overflowed));
    if (slot.mailRead >= kMailboxEntries || slot.mailWrite >= kMailboxEntries) {
      fault("ring index outside the ring");
      // The walk below would read outside the array or, with a write index such as 40, never reach
      // its end.
      continue;
    }
    for (uint64_t m = slot.mailRead; m != slot.mailWrite; m = next_index(m)) {
      const MailEntry& entry = slot.mail.elements[m];
      if (entry.count > MailEntry::capacity()) {
        fault("mail entry " + std::to_string(m) + " too long");
        continue;
      }
      if (std::string text = MailFault({entry.begin(), entry.size()}); !text.empty()) {
        fault("mail entry " + std::to_string(m) + ": " + text);
      }
    }
    // Compares with earlier slots only, so a pair of equal names is reported once, at the later
    // slot.
    for (std::size_t j = 0; j < i; ++j) {
      const PeerSlot& other = slots.elements[j];
      if (other.inUse && other.Group() == slot.Group() && other.Member() == slot.Member()) {
        fault("same names as slot " + std::to_string(j));
      }
    }
  }
  return faults;
}

// The first call has to come before the fork: a process that makes the mutex afterwards gets a
// mapping of its own and shuts nobody else out.
Mutex& ArbiterStateLock::GetMutex() {
  // Never destroyed: the lock object must outlive every holder in the
  // process, including static ones.
  static Mutex* mutex = new Mutex(kArbiterLockName);
  return *mutex;
}
