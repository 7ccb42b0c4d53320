#include "ArbiterState.h"

#include <algorithm>
#include <sstream>

#include "ArbiterProtocol.h"
#include "utlPBCCodec.h"

namespace {

uint64_t next_index(uint64_t index) { return (index + 1) % kMailboxEntries; }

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
    return false;
  }
  return !items.empty() && items[0] == MessageCodeString(PEER_SIGNAL);
}

}  // namespace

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
    if (victim == write) {
      // Only membership messages wait: a new signal is the one to go.
      if (!IsSignal(message)) overflowed = 1;
      return;
    }
    for (uint64_t at = victim; at != read;) {
      const uint64_t before = (at + kMailboxEntries - 1) % kMailboxEntries;
      mail.elements[at] = mail.elements[before];
      at = before;
    }
    mailRead = next_index(read);
  }
  mail.elements[write].Assign(message.begin(), message.end());
  mailWrite = next_index(write);
}

std::vector<std::string> PeerSlot::TakeMail() {
  if (overflowed != 0) {
    throw std::runtime_error("Arbiter mailbox overflowed; the member must reconnect.");
  }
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
  return static_cast<std::size_t>((write + kMailboxEntries - read) % kMailboxEntries);
}

void PeerSlot::Claim(std::string_view group, std::string_view member) {
  groupName.Assign(group.begin(), group.end());
  memberName.Assign(member.begin(), member.end());
  mailRead = 0;
  mailWrite = 0;
  overflowed = 0;
  inUse = true;
}

void ArbiterState::SetUp() {
  if (initialized != 0) return;
  initialized = 1;
  for (PeerSlot& slot : slots.elements) {
    slot.inUse = false;
    slot.groupName.count = 0;
    slot.memberName.count = 0;
    for (MailEntry& entry : slot.mail.elements) entry.count = 0;
    slot.mail.count = kMailboxEntries;
    slot.mailRead = 0;
    slot.mailWrite = 0;
    slot.overflowed = 0;
  }
  slots.count = kPeerSlots;
}

PeerSlot& ArbiterState::ClaimSlot(const std::string& group, const std::string& member) {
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
  if (PeerSlot* own = find_slot(slots, IsSpecifiedSlot(group, member))) own->inUse = false;
}

Mutex& ArbiterStateLock::GetMutex() {
  // Never destroyed: the lock object must outlive every holder in the
  // process, including static ones.
  static Mutex* mutex = new Mutex(kArbiterLockName);
  return *mutex;
}
