// The peer table and its mailboxes, and the per-connection state machine
// driven directly, with a recording stand-in for the client connection.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Arbiter.h"
#include "ArbiterProtocol.h"
#include "ArbiterState.h"
#include "utlPBCCodec.h"

namespace {

// `prefix` followed by `n` in decimal: member names and message texts.
std::string numbered(const char* prefix, int n) {
  std::string text = prefix;
  text += std::to_string(n);
  return text;
}

using Items = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The caps are size format 2 and 1 MiB in total, well above the 1024 bytes a mailbox entry holds.
// A message that is not whole yields an empty list instead of an error; it still fails a
// comparison with msg(), which has at least the code in it.
Items decode(const std::string& message) {
  std::istringstream in(message, std::ios::binary);
  Items items;
  read_message(in, items, 2, 1 << 20);
  return items;
}

// Decodes each message on its own and keeps the order, so a test can compare the sequence as well
// as the contents.
std::vector<Items> decode_all(const std::vector<std::string>& messages) {
  std::vector<Items> out;
  for (const auto& m : messages) out.push_back(decode(m));
  return out;
}

// The expected side of a comparison: the code as text comes first and the parameters follow, the
// order in which decode() returns a message's items.
Items msg(MessageCode code, std::initializer_list<std::string> params) {
  Items items{MessageCodeString(code)};
  items.insert(items.end(), params);
  return items;
}

// A missing exception becomes the text "(no error)", so one EXPECT_EQ checks both that the action
// failed and why. Only types derived from std::exception are caught; others pass through to the
// test framework.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Tries to take the lock with no waiting. If that works, the local lock is released again on
// return, so asking leaves nothing behind. Any runtime_error from the constructor is read as
// "held".
bool lock_is_held() {
  try {
    ArbiterStateLock lock(std::chrono::milliseconds(0));
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

// A fresh, set-up table on the heap: the table's logic does not care where
// it lives.
std::unique_ptr<ArbiterState> fresh_state() {
  auto state = std::make_unique<ArbiterState>();
  state->SetUp();
  return state;
}

// Counts the inUse flags because slots.count is the fixed table size of 64 and says nothing about
// how many slots are taken.
size_t slots_in_use(const ArbiterState& state) {
  size_t n = 0;
  for (const PeerSlot& slot : state.slots) n += slot.inUse ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------- the table

TEST(PeerTable, SetUpOnlyOnAFreshBlock) {
  auto state = std::make_unique<ArbiterState>();
  state->SetUp();
  EXPECT_EQ(1u, state->initialized);
  EXPECT_EQ(64u, state->slots.count);
  EXPECT_EQ(32u, state->slots.elements[63].mail.count);
  state->ClaimSlot("g", "m");
  // The claimed slot is the witness here: a SetUp that initialised again would wipe it and the
  // count below would be 0.
  state->SetUp();  // a later connection changes nothing
  EXPECT_EQ(1u, slots_in_use(*state));
}

TEST(PeerTable, ClaimSharesFreesAndRunsOutAt64) {
  auto state = fresh_state();
  PeerSlot& first = state->ClaimSlot("g", "m0");
  EXPECT_EQ(&state->slots.elements[0], &first);
  first.PostMessage("waiting");
  // The same names share the slot, mailbox included.
  EXPECT_EQ(&first, &state->ClaimSlot("g", "m0"));
  EXPECT_EQ(1u, first.PendingMail());

  // With m0 already in slot 0, m1 to m63 take the other 63 slots and the table is full.
  for (int i = 1; i < 64; ++i) state->ClaimSlot("g", numbered("m", i));
  EXPECT_EQ(64u, slots_in_use(*state));
  EXPECT_EQ("Arbiter state is out of free slots.", error_of([&] { state->ClaimSlot("g", "new"); }));
  // A full table refuses only new pairs. m63 has its slot already, so the claim finds it and needs
  // no free one.
  EXPECT_EQ("(no error)", error_of([&] { state->ClaimSlot("g", "m63"); }));

  // A freed slot is taken afresh by the next new pair.
  state->FreeSlot("g", "m5");
  state->FreeSlot("g", "never-connected");  // harmless
  // Slot 5 is the only free slot, so the new pair has to land there, with its own names and an
  // empty mailbox.
  PeerSlot& reused = state->ClaimSlot("other", "m0");
  EXPECT_EQ(&state->slots.elements[5], &reused);
  EXPECT_EQ(0u, reused.PendingMail());
  EXPECT_EQ("other", reused.Group());
}

TEST(PeerTable, NamesOf256BytesFitAnd257DoNot) {
  auto state = fresh_state();
  const std::string n256(256, 'n'), n257(257, 'n');
  // 256 bytes is the longest name that fits, for the group and the member alike.
  EXPECT_EQ(n256, state->ClaimSlot(n256, n256).Member());
  // The loop tries an overlong group with a good member, then a good group with an overlong
  // member, so each of the two names is checked separately.
  for (const auto& [group, member] : {std::pair{n257, std::string("m")}, {"g", n257}}) {
    EXPECT_EQ("Tried to build a SizedArray with too many elements.",
              error_of([&] { state->ClaimSlot(group, member); }));
  }
  // A claim that fails must not leave a half-filled slot behind. Slot 0 holds the 256-byte names,
  // and slot 1, the next free one, must still be unused after both failures.
  EXPECT_EQ(1u, slots_in_use(*state));
  EXPECT_FALSE(state->slots.elements[1].inUse);
}

TEST(PeerTable, PeersAreSameGroupOtherMember) {
  auto state = fresh_state();
  state->ClaimSlot("g", "a");
  state->ClaimSlot("h", "b");  // same member name as a peer below, other group
  state->ClaimSlot("g", "b");
  state->ClaimSlot("g", "c");
  // Peers come back in slot order: a is in slot 0 and c in slot 3. The slot of h/b in between is
  // skipped because its group differs, and b itself is left out.
  EXPECT_THAT(state->ListPeers("g", "b"), ElementsAre("a", "c"));
  EXPECT_THAT(state->ListPeers("h", "b"), IsEmpty());

  state->PostToPeers("g", "b", "hello");
  EXPECT_THAT(state->DrainMail("g", "a"), ElementsAre("hello"));
  EXPECT_THAT(state->DrainMail("g", "c"), ElementsAre("hello"));
  EXPECT_THAT(state->DrainMail("g", "b"), IsEmpty());  // a shared slot is not its own peer
  EXPECT_THAT(state->DrainMail("h", "b"), IsEmpty());

  // A lone member has no peers: posting changes nothing.
  state->PostToPeers("h", "b", "alone");
  // The drains above emptied the mailboxes, so a single pending message in any slot would mean
  // that "alone" went somewhere.
  for (const PeerSlot& slot : state->slots) EXPECT_EQ(0u, slot.PendingMail());
}

TEST(Mailbox, DeliversInOrderAndWrapsAfterIndex31) {
  auto state = fresh_state();
  PeerSlot& slot = state->ClaimSlot("g", "m");
  for (const char* m : {"one", "two", "three"}) slot.PostMessage(m);
  EXPECT_THAT(state->DrainMail("g", "m"), ElementsAre("one", "two", "three"));
  // Equal indexes are how the ring says it is empty; draining moves the read index up to the write
  // index and does not reset either to 0.
  EXPECT_EQ(slot.mailRead, slot.mailWrite);

  // Each round posts two messages and drains them, so the indexes advance while the mailbox stays
  // nearly empty. Starting from 3, 14 rounds bring the write index to 3 + 28 = 31, the last entry.
  for (int round = 0; round < 14; ++round) {
    slot.PostMessage(numbered("a", round));
    slot.PostMessage(numbered("b", round));
    ASSERT_THAT(state->DrainMail("g", "m"),
                ElementsAre(numbered("a", round), numbered("b", round)));
  }
  EXPECT_EQ(31u, slot.mailWrite);  // 3 + 28 posts
  // This goes into entry 31 and the index wraps to 0; the next post fills entry 0 and leaves the
  // index at 1. The drain has to follow the same wrap to return both in order.
  slot.PostMessage("at31");
  slot.PostMessage("at0");
  EXPECT_EQ(1u, slot.mailWrite);
  EXPECT_THAT(state->DrainMail("g", "m"), ElementsAre("at31", "at0"));
}

TEST(Mailbox, FullRingDropsTheOldestSignalAndNeverReadsEmpty) {
  auto state = fresh_state();
  PeerSlot& slot = state->ClaimSlot("g", "m");
  std::vector<std::string> posted;
  for (int i = 0; i < 40; ++i) {
    posted.push_back(PeerSignalMessage("p", numbered("s", i)));
    slot.PostMessage(posted.back());
    // A ring of 32 entries holds at most 31 messages, because with 32 the two indexes would be
    // equal and the full mailbox would look empty. From the 32nd post on, each new signal costs
    // the oldest one.
    ASSERT_EQ(std::min<size_t>(i + 1, 31), slot.PendingMail()) << i;
  }
  // 40 posts into 31 places lose the first 9, s0 to s8, so the mail starts at s9.
  EXPECT_EQ(std::vector<std::string>(posted.begin() + 9, posted.end()), state->DrainMail("g", "m"));
}

// Signals make room for one another; membership messages are never pushed
// out, and when nothing else is left to drop the member must reconnect.
TEST(Mailbox, MembershipOutlivesAFloodOfSignals) {
  auto state = fresh_state();
  PeerSlot& slot = state->ClaimSlot("g", "m");
  const std::string came = PeerConnectedMessage("p"), went = PeerDisconnectedMessage("p", "bye");
  // The oldest entry is a signal, placed before the two membership messages, so the first drop
  // happens at the front and later ones must reach past those two.
  slot.PostMessage(PeerSignalMessage("q", "early"));
  slot.PostMessage(came);
  slot.PostMessage(went);
  for (int i = 0; i < 40; ++i) slot.PostMessage(PeerSignalMessage("q", numbered("s", i)));
  std::vector<std::string> mail = state->DrainMail("g", "m");
  // 43 messages were posted and 31 fit, so 12 signals went: "early" and s0 to s10. The two
  // membership messages keep their places at the front, followed by the 29 signals s11 to s39.
  ASSERT_EQ(31u, mail.size());
  EXPECT_EQ(came, mail[0]);
  EXPECT_EQ(went, mail[1]);
  EXPECT_EQ(PeerSignalMessage("q", "s11"), mail[2]);
  EXPECT_EQ(PeerSignalMessage("q", "s39"), mail[30]);

  // The drain above left the mailbox empty, so these 31 membership messages fill it exactly.
  for (int i = 0; i < 31; ++i) slot.PostMessage(PeerConnectedMessage(numbered("p", i)));
  slot.PostMessage(PeerSignalMessage("q", "dropped"));  // a signal finds no room: it goes
  EXPECT_EQ(31u, state->DrainMail("g", "m").size());
  // The 32nd message finds a mailbox full of membership messages and no signal to push out. The
  // posts themselves do not throw; the overflow is reported to the mailbox's owner at its next
  // drain, not to the peer that posted.
  for (int i = 0; i < 32; ++i) slot.PostMessage(PeerLostMessage(numbered("p", i)));
  EXPECT_EQ("Arbiter mailbox overflowed; the member must reconnect.",
            error_of([&] { state->DrainMail("g", "m"); }));
}

TEST(Mailbox, MessagesUpTo1024Bytes) {
  auto state = fresh_state();
  state->ClaimSlot("g", "a");
  PeerSlot& peer = state->ClaimSlot("g", "b");
  const std::string m1024(1024, '\0'), m1025(1025, 'x');
  state->PostToPeers("g", "a", m1024);
  EXPECT_EQ("Tried to build a SizedArray with too many elements.",
            error_of([&] { state->PostToPeers("g", "a", m1025); }));
  EXPECT_EQ("Tried to build a SizedArray with too many elements.",
            error_of([&] { peer.PostMessage(m1025); }));
  // Both oversized posts failed without leaving an entry, so only the 1024-byte message is
  // delivered, its zero bytes intact.
  EXPECT_THAT(state->DrainMail("g", "b"), ElementsAre(m1024));
}

TEST(Mailbox, DrainingAFreedSlotFails) {
  auto state = fresh_state();
  state->ClaimSlot("g", "m");
  state->FreeSlot("g", "m");
  // The slot is looked up by its names at each drain, and a missing one is an error, not an empty
  // result. A member whose slot is gone therefore finds out instead of waiting for mail that
  // cannot come.
  EXPECT_EQ("Couldn't find our slot in arbiter state.",
            error_of([&] { state->DrainMail("g", "m"); }));
}

// The consistency check finds each kind of damage a process that died
// half-way through a change, or a stray write, could leave in the table.
TEST(Consistency, FindsEachBrokenRule) {
  // Slot 0 is g/a, slot 1 is g/b and slot 2 is h/a. Slots 0 and 1 each hold one valid message;
  // slot 2 has no peers and no mail, so damaged mail put there lands in entry 0, as the expected
  // texts say.
  auto healthy = [] {
    auto state = fresh_state();
    state->ClaimSlot("g", "a");
    state->ClaimSlot("g", "b");
    state->ClaimSlot("h", "a");
    state->PostToPeers("g", "a", PeerConnectedMessage("a"));
    state->PostToPeers("g", "b", PeerSignalMessage("b", "text"));
    return state;
  };
  EXPECT_THAT(healthy()->Faults(), IsEmpty());
  auto zero_state = std::make_unique<ArbiterState>();
  // Zeroing leaves `initialized` at 0, where SetUp puts 1. The slot count is then 0 too, which
  // must not be reported for a block that nobody has set up.
  std::memset(static_cast<void*>(zero_state.get()), 0, sizeof(ArbiterState));
  EXPECT_THAT(zero_state->Faults(), IsEmpty()) << "a fresh block is not set up yet";

  // Writes the bytes straight into the ring, without PostMessage: fill the entry at the write
  // index, then advance the index with the same wrap. An index left where it was would hide the
  // new entry from the check.
  auto put_mail = [](PeerSlot& slot, const std::string& bytes) {
    slot.mail.elements[slot.mailWrite].Assign(bytes.begin(), bytes.end());
    slot.mailWrite = (slot.mailWrite + 1) % kMailboxEntries;
  };
  // Each case does one kind of damage just past a rule: a read index of 32 where 31 is the last, a
  // name count of 257 where 256 fit. The twin is made with Claim on slot 3 itself, since ClaimSlot
  // would have found g/b in slot 1 and returned that.
  const struct {
    const char* what;
    std::function<void(ArbiterState&)> damage;
    const char* fault;
  } cases[] = {
      {"slot count", [](ArbiterState& s) { s.slots.count = 63; }, "slot count is 63"},
      {"twin slots", [](ArbiterState& s) { s.slots.elements[3].Claim("g", "b"); },
       "slot 3: same names as slot 1"},
      {"ring index", [](ArbiterState& s) { s.slots.elements[0].mailRead = 32; },
       "slot 0: ring index outside the ring"},
      {"mailbox count", [](ArbiterState& s) { s.slots.elements[1].mail.count = 31; },
       "slot 1: mailbox count 31"},
      {"name length", [](ArbiterState& s) { s.slots.elements[2].memberName.count = 257; },
       "slot 2: member name too long"},
      {"torn message",
       [&](ArbiterState& s) {
         // Nine bytes stop before the end of the signal's text, its last parameter, so the entry
         // holds the start of a message and no more.
         put_mail(s.slots.elements[2], PeerSignalMessage("x", "text").substr(0, 9));
       },
       "slot 2: mail entry 0: not one whole message"},
      {"client's message",
       [&](ArbiterState& s) { put_mail(s.slots.elements[2], StillAliveMessage("k")); },
       "slot 2: mail entry 0: message code 5 is never mailed"},
      {"missing parameter",
       [&](ArbiterState& s) {
         // A signal carries two parameters, the sender and the text. This one is whole and well
         // framed but has only the sender, so just the parameter count can give it away.
         put_mail(s.slots.elements[2], encode_message({MessageCodeString(PEER_SIGNAL), "x"}, 1, 2));
       },
       "slot 2: mail entry 0: wrong number of parameters"},
  };
  for (const auto& c : cases) {
    // A new healthy table for each case keeps one kind of damage from showing up in the next, and
    // ElementsAre also fails if the damage is reported more than once.
    auto state = healthy();
    c.damage(*state);
    EXPECT_THAT(state->Faults(), ElementsAre(c.fault)) << c.what;
  }
  // A free slot's leftovers are not looked at.
  auto state = healthy();
  state->FreeSlot("h", "a");
  // An index of 99 would be a fault in a used slot. Slot 2 was just freed, and the next claim
  // starts it afresh, so its old contents do not matter.
  state->slots.elements[2].mailRead = 99;
  EXPECT_THAT(state->Faults(), IsEmpty());
}

// --------------------------------------------------------- the state machine

// Records what the machine writes to its client, and checks that it never
// writes while holding the arbiter lock.
class RecordingClient : public ArbiterAgentInterface {
 public:
  // The lock check comes before the simulated failure, so it covers failing writes too. Only
  // successful writes are recorded, which keeps `sent` and `timeouts` in step until Take() empties
  // `sent`.
  void SendToClient(const std::string& message, unsigned timeoutMs) override {
    EXPECT_FALSE(lock_is_held()) << "wrote to the client under the arbiter lock";
    if (failWrites) throw std::runtime_error("write failed");
    sent.push_back(message);
    timeouts.push_back(timeoutMs);
  }
  // Hands over what was written since the last call. The timeouts are kept, so a test can still
  // check them over the whole connection.
  std::vector<Items> Take() {
    auto out = decode_all(sent);
    sent.clear();
    return out;
  }
  std::vector<std::string> sent;
  std::vector<unsigned> timeouts;
  bool failWrites = false;
};

// The client is declared before the arbiter because the arbiter is built with a pointer to it;
// members are destroyed in reverse order, so the client also outlives the arbiter. Letting a
// connected Member go out of scope counts as losing the connection.
struct Member {
  Member(ArbiterState* state, std::string group, std::string name)
      : arbiter(&client, state), group(std::move(group)), name(std::move(name)) {}
  void Connect() { arbiter.Connect(group, name); }
  RecordingClient client;
  Arbiter arbiter;
  std::string group, name;
};

// The table belongs to the fixture and so outlives the Members that each test creates as locals.
// The check in TearDown runs after those are gone and shows that none of them kept the lock.
class StateMachine : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_FALSE(lock_is_held()); }
  std::unique_ptr<ArbiterState> state_ = fresh_state();
};

TEST_F(StateMachine, ConnectAnnouncesBothWays) {
  Member a(state_.get(), "g", "a"), b(state_.get(), "g", "b"), c(state_.get(), "g", "c");
  EXPECT_EQ(5000u, a.arbiter.GetWaitTime());
  a.Connect();
  b.Connect();
  // A newcomer is told at once, inside its own Connect, who is already there. The members already
  // present get their news through their mailboxes.
  EXPECT_THAT(b.client.Take(), ElementsAre(msg(PEER_PRESENT, {"a"})));
  c.Connect();
  EXPECT_THAT(c.client.Take(), ElementsAre(msg(PEER_PRESENT, {"a"}), msg(PEER_PRESENT, {"b"})));
  EXPECT_THAT(a.client.Take(), IsEmpty());  // nothing until a asks

  a.arbiter.KeepAlive("x");
  // KeepAlive first writes the waiting mail in posting order and then echoes the key, so
  // STILL_ALIVE comes last.
  EXPECT_THAT(a.client.Take(), ElementsAre(msg(PEER_CONNECTED, {"b"}), msg(PEER_CONNECTED, {"c"}),
                                           msg(STILL_ALIVE, {"x"})));
  // The second KeepAlive gets only the echo: mail is taken out of the mailbox when it is delivered
  // and does not come twice.
  a.arbiter.KeepAlive("x");
  EXPECT_THAT(a.client.Take(), ElementsAre(msg(STILL_ALIVE, {"x"})));
  EXPECT_THAT(a.client.timeouts, ::testing::Each(5000u));
}

TEST_F(StateMachine, SignalDisconnectAndLossReachThePeers) {
  Member a(state_.get(), "g", "a"), b(state_.get(), "g", "b"), other(state_.get(), "h", "a");
  a.Connect();
  b.Connect();
  other.Connect();
  // Takes the news of b's arrival out of a's mailbox, so that the list checked at the end begins
  // with b's signal.
  a.arbiter.KeepAlive("");
  a.client.Take();

  b.arbiter.Signal("sig");
  b.arbiter.Disconnect("bye");
  EXPECT_TRUE(b.arbiter.IsCompleted());
  EXPECT_NE(nullptr, dynamic_cast<const DisconnectedState*>(&b.arbiter.State()));

  // A new connection with b's names claims a slot afresh.
  Member b2(state_.get(), "g", "b");
  b2.Connect();
  b2.arbiter.KeepAlive("k");
  // b2 hears only that a is present; nothing carries over from the slot the first b gave up.
  EXPECT_THAT(b2.client.Take(), ElementsAre(msg(PEER_PRESENT, {"a"}), msg(STILL_ALIVE, {"k"})));

  // A second Connect is a protocol error that ends the connection as lost.
  EXPECT_EQ("Unexpected CONNECT", error_of([&] { b2.arbiter.Connect("g", "b"); }));
  b2.arbiter.Error(std::runtime_error("Unexpected CONNECT"));
  EXPECT_NE(nullptr, dynamic_cast<const LostState*>(&b2.arbiter.State()));

  // a has not asked since the start, so its mailbox holds the story of both b connections in the
  // order it happened: the first ends with DISCONNECTED and its reason, the second with LOST.
  a.arbiter.KeepAlive("k");
  EXPECT_THAT(
      a.client.Take(),
      ElementsAre(msg(PEER_SIGNAL, {"b", "sig"}), msg(PEER_DISCONNECTED, {"b", "bye"}),
                  msg(PEER_CONNECTED, {"b"}), msg(PEER_LOST, {"b"}), msg(STILL_ALIVE, {"k"})));
  // The member of the same name in another group heard nothing.
  other.arbiter.KeepAlive("k");
  EXPECT_THAT(other.client.Take(), ElementsAre(msg(STILL_ALIVE, {"k"})));
  // The two slots left are g/a and h/a; b's was freed by Disconnect and b2's by Error.
  EXPECT_EQ(2u, slots_in_use(*state_));
}

TEST_F(StateMachine, EventsBeforeConnectEndTheConnectionUnannounced) {
  Member watcher(state_.get(), "g", "w");
  watcher.Connect();
  // The first four events are refused because no Connect came before them. The last is a Connect
  // whose 257-byte name does not fit, so the claim fails before any peer is told.
  const struct {
    std::function<void(Arbiter&)> event;
    const char* error;
  } cases[] = {
      {[](Arbiter& a) { a.Configure("ConnectionTimeout", "1"); }, "Unexpected CONFIGURE"},
      {[](Arbiter& a) { a.KeepAlive("x"); }, "Unexpected KEEP_ALIVE"},
      {[](Arbiter& a) { a.Signal("x"); }, "Unexpected SIGNAL"},
      {[](Arbiter& a) { a.Disconnect("x"); }, "Unexpected DISCONNECT"},
      {[](Arbiter& a) { a.Connect("g", std::string(257, 'n')); },
       "Tried to build a SizedArray with too many elements."},
  };
  for (const auto& c : cases) {
    Member m(state_.get(), "g", "m");
    EXPECT_EQ(c.error, error_of([&] { c.event(m.arbiter); }));
    // Throwing does not complete the connection by itself; it takes the call to Error to move it
    // to LostState.
    EXPECT_FALSE(m.arbiter.IsCompleted());
    m.arbiter.Error(std::runtime_error(c.error));
    EXPECT_NE(nullptr, dynamic_cast<const LostState*>(&m.arbiter.State()));
    EXPECT_THAT(m.client.Take(), IsEmpty());
  }
  watcher.arbiter.KeepAlive("k");
  // The watcher gets neither CONNECTED nor LOST for m: a loss is announced only for a member whose
  // arrival was.
  EXPECT_THAT(watcher.client.Take(), ElementsAre(msg(STILL_ALIVE, {"k"})));
  EXPECT_EQ(1u, slots_in_use(*state_));
}

TEST_F(StateMachine, ConfigureChangesOnlyAPositiveConnectionTimeout) {
  // Leading digits count and the rest is ignored, so "12abc" gives 12. A number too large is held
  // at 2147483647, the largest 32-bit int. Zero, negative or non-numeric values and keys that
  // differ, even only in case, leave the 5000 default.
  const struct {
    const char* key;
    const char* value;
    unsigned expected;
  } cases[] = {
      {"ConnectionTimeout", "15000", 15000},
      {"ConnectionTimeout", "0", 5000},
      {"ConnectionTimeout", "-5", 5000},
      {"ConnectionTimeout", "abc", 5000},
      {"ConnectionTimeout", "", 5000},
      {"ConnectionTimeout", "12abc", 12},
      {"ConnectionTimeout", "99999999999999", 2147483647},
      {"connectiontimeout", "15000", 5000},
      {"Other", "15000", 5000},
  };
  for (const auto& c : cases) {
    Member m(state_.get(), "g", "m");
    m.Connect();
    m.arbiter.Configure(c.key, c.value);
    EXPECT_EQ(c.expected, m.arbiter.GetWaitTime()) << c.key << "=" << c.value;
    m.arbiter.KeepAlive("k");
    // The configured value is also the timeout used for writing to the client, not just the time
    // the arbiter waits for its next message.
    EXPECT_EQ(c.expected, m.client.timeouts.back());
    // Frees g/m so that the next case claims an unused slot.
    m.arbiter.Disconnect("done");
  }
}

TEST_F(StateMachine, ASlotTakenOverAndFreedElsewhereFailsMailDelivery) {
  Member first(state_.get(), "g", "m"), second(state_.get(), "g", "m");
  first.Connect();
  second.Connect();  // shares the slot
  // Two connections with the same names have one slot between them, so this frees it for the first
  // one too, which finds out at its next KeepAlive.
  second.arbiter.Disconnect("bye");
  EXPECT_EQ("Couldn't find our slot in arbiter state.",
            error_of([&] { first.arbiter.KeepAlive("k"); }));
}

// However the connection ends, its peers hear of it and the slot is free,
// even when the lock cannot be had on the error path.
TEST_F(StateMachine, TheSlotIsFreedOnEveryWayOut) {
  // This is the mutex ArbiterStateLock itself uses, so the shorter wait applies to the arbiter's
  // own locking. It would outlast this test, hence the reset to the default further down.
  Mutex& mutex = ArbiterStateLock::GetMutex();
  mutex.SetTimeout(std::chrono::milliseconds(100));
  Member watcher(state_.get(), "g", "w");
  watcher.Connect();
  {
    // Errors while another process holds the lock past the wait.
    auto a = std::make_unique<Member>(state_.get(), "g", "a");
    a->Connect();
    // `ready` tells the parent that the child has the lock; `go` tells the child to end.
    int ready[2], go[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(go));
    const pid_t holder = fork();
    if (holder == 0) {
      MutexLock lock(mutex);
      char c;
      (void)!write(ready[1], "x", 1);
      (void)!read(go[0], &c, 1);
      // _exit runs no destructors, so the child does not unlock through MutexLock; the lock comes
      // free because its holder is gone.
      _exit(0);
    }
    char c;
    // Waits until the child really has the lock; otherwise KeepAlive could get it first and
    // succeed.
    ASSERT_EQ(1, read(ready[0], &c, 1));
    EXPECT_NE("(no error)", error_of([&] { a->arbiter.KeepAlive("k"); }));
    // The child keeps the lock for about 300 ms more while one wait lasts 100 ms, so a single try
    // inside Error would run out. Error must still end with the connection completed.
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)!write(go[1], "x", 1);
    });
    a->arbiter.Error(std::runtime_error("lock failed"));
    release.join();
    waitpid(holder, nullptr, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    EXPECT_TRUE(a->arbiter.IsCompleted());
  }
  {
    // Leaves without any event, e.g. by an exception.
    Member b(state_.get(), "g", "b");
    // b is connected when its scope closes, so its destructor alone has to free the slot and tell
    // the peers.
    b.Connect();
  }
  mutex.SetTimeout(Mutex::kDefaultTimeout);
  EXPECT_EQ(1u, slots_in_use(*state_));
  // Both members show up as a pair of CONNECTED and LOST, which proves that the loss was posted on
  // the error path and on the destructor path, once each.
  watcher.arbiter.KeepAlive("k");
  EXPECT_THAT(watcher.client.Take(), ElementsAre(msg(PEER_CONNECTED, {"a"}), msg(PEER_LOST, {"a"}),
                                                 msg(PEER_CONNECTED, {"b"}), msg(PEER_LOST, {"b"}),
                                                 msg(STILL_ALIVE, {"k"})));
}

TEST_F(StateMachine, AConnectWhoseAnswerCannotBeWrittenLeavesNothingBehind) {
  Member a(state_.get(), "g", "a"), b(state_.get(), "g", "b");
  a.Connect();
  b.client.failWrites = true;  // PeerPresent for a fails
  // By the time the write fails, b has its slot and a has been told of it. Error must therefore
  // undo both: free the slot and post LOST, so that a is not left with a peer that never got
  // going.
  EXPECT_EQ("write failed", error_of([&] { b.Connect(); }));
  b.arbiter.Error(std::runtime_error("write failed"));
  EXPECT_EQ(1u, slots_in_use(*state_));
  a.arbiter.KeepAlive("k");
  EXPECT_THAT(a.client.Take(), ElementsAre(msg(PEER_CONNECTED, {"b"}), msg(PEER_LOST, {"b"}),
                                           msg(STILL_ALIVE, {"k"})));
}

}  // namespace
