// The arbiter under faults: three groups of ten members keep signalling and
// asking for their mail while connection processes are killed at random and
// the worker is killed twice (the daemon starts a new one). Every member
// reconnects whenever it loses its connection.
//
// Checked along the way and at the end:
// - each signal text names its group, sender and a sequence number, so no
//   member may hear a signal of another group, from itself, twice, or out of
//   order;
// - the shared table (read from the worker through /proc under the agent's
//   own lock) keeps its rules at every look, and at the end holds exactly
//   the thirty members with the lock free;
// - every member reconnects and is told of all nine peers;
// - no zombie, no descriptor beyond those the processes started with, and no
//   shared-memory object is left, and stopping the daemon ends every process.
//
// ZAN_CHAOS_SECONDS sets the length of the faulted phase (default 60).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ArbiterClient.h"
#include "ArbiterState.h"
#include "agent_runner.h"
#include "process_tree.h"
#include "syslog_capture.h"

namespace zan_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kGroups = 3;
constexpr int kMembers = 10;

std::string GroupName(int g) { return "chaos" + std::to_string(g); }
// The same member names in every group: only the group tells them apart.
std::string MemberName(int m) { return "m" + std::to_string(m); }

std::chrono::seconds ChaosLength() {
  const char* text = std::getenv("ZAN_CHAOS_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

// ----------------------------------------------------------- the shared table

// The worker's arbiter block and lock, mapped into the test through
// /proc/PID/map_files: both are anonymous shared mappings of the worker, the
// only ones it has, told apart by their sizes.
class WorkerState {
 public:
  explicit WorkerState(pid_t worker) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t state_size = (sizeof(ArbiterState) + page - 1) / page * page;
    std::ifstream maps("/proc/" + std::to_string(worker) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string range, perms;
      fields >> range >> perms;
      if (perms != "rw-s") continue;
      const size_t dash = range.find('-');
      const size_t size = std::stoul(range.substr(dash + 1), nullptr, 16) -
                          std::stoul(range.substr(0, dash), nullptr, 16);
      void** target = size == state_size ? &state_ : size == page ? &lock_ : nullptr;
      if (target == nullptr || *target != nullptr) continue;
      const std::string file = "/proc/" + std::to_string(worker) + "/map_files/" + range;
      const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) continue;
      void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      close(fd);
      if (base != MAP_FAILED) *target = base;
    }
    state_size_ = state_size;
  }
  ~WorkerState() {
    if (state_ != nullptr) munmap(state_, state_size_);
    if (lock_ != nullptr) munmap(lock_, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  }
  WorkerState(const WorkerState&) = delete;
  WorkerState& operator=(const WorkerState&) = delete;

  bool ok() const { return state_ != nullptr && lock_ != nullptr; }

  // A copy of the table taken under the agent's lock, or nothing when the
  // lock could not be had within `wait`. `owner_died` tells whether a
  // process died holding the lock before (its change may be half done).
  std::unique_ptr<ArbiterState> Copy(std::chrono::milliseconds wait, bool* owner_died) {
    auto* mutex = static_cast<pthread_mutex_t*>(lock_);
    timespec at{};
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += static_cast<time_t>(wait.count() / 1000);
    at.tv_nsec += static_cast<long>(wait.count() % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
      at.tv_sec += 1;
      at.tv_nsec -= 1000000000L;
    }
    int error = pthread_mutex_timedlock(mutex, &at);
    *owner_died = error == EOWNERDEAD;
    // The agent treats a dead holder's lock the same way: usable again.
    if (error == EOWNERDEAD) error = pthread_mutex_consistent(mutex);
    if (error != 0) return nullptr;
    auto copy = std::make_unique<ArbiterState>();
    std::memcpy(static_cast<void*>(copy.get()), state_, sizeof(ArbiterState));
    pthread_mutex_unlock(mutex);
    return copy;
  }

  // True when the lock is free and no holder died with it.
  bool LockFree() {
    auto* mutex = static_cast<pthread_mutex_t*>(lock_);
    const int error = pthread_mutex_trylock(mutex);
    if (error == EOWNERDEAD) pthread_mutex_consistent(mutex);
    if (error == 0 || error == EOWNERDEAD) pthread_mutex_unlock(mutex);
    return error == 0;
  }

 private:
  void* state_ = nullptr;
  void* lock_ = nullptr;
  size_t state_size_ = 0;
};

// Members per group in the table, by member name.
std::map<std::string, std::multiset<std::string>> MembersInUse(const ArbiterState& state) {
  std::map<std::string, std::multiset<std::string>> out;
  for (const PeerSlot& slot : state.slots) {
    if (slot.inUse) out[std::string(slot.Group())].insert(std::string(slot.Member()));
  }
  return out;
}

// -------------------------------------------------------------- processes

size_t DescriptorCount(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// The count without a descriptor held only for a moment (the system log's
// socket is opened and closed around each record): the least of a few
// looks.
size_t SteadyDescriptorCount(pid_t pid) {
  size_t least = DescriptorCount(pid);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    least = std::min(least, DescriptorCount(pid));
  }
  return least;
}

bool IsZombie(pid_t pid) { return ProcStatusField(pid, "State").rfind("Z", 0) == 0; }

std::set<std::string> ShmObjects() {
  std::set<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/shm", ec), end; !ec && it != end;
       it.increment(ec)) {
    names.insert(it->path().filename());
  }
  return names;
}

// ---------------------------------------------------------------- members

// One member: its connection (replaced whenever it is lost), the numbers of
// its signals and everything it checked in what it heard.
class ChaosMember {
 public:
  ChaosMember(int group, int member, int port)
      : group_(group), member_(member), port_(port), rng_(1000 * group + member) {}

  // Keeps a connection and exchanges with the agent until `stop` is set;
  // then makes sure it is connected once more and ends.
  void Run(const std::atomic<bool>& stop, Clock::time_point give_up) {
    while (!stop) {
      if (!connected_ && !Reconnect(give_up)) return;
      if (!Exchange()) Drop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng_() % 60));
    }
    while (!connected_ || !Exchange()) {
      Drop();
      if (!Reconnect(give_up)) return;
    }
  }

  // Orderly Disconnect, then a new connection: returns the PeerPresent
  // names it is told.
  std::optional<std::multiset<std::string>> Rejoin(Clock::time_point give_up) {
    if (!connected_) return std::nullopt;
    client_->SendRaw(DisconnectMsg("final"));
    if (!client_->WaitClosed(10s)) Fail("the agent kept the connection after Disconnect");
    Drop();
    if (!Reconnect(give_up)) return std::nullopt;
    return present_;
  }

  // A KeepAlive answered after everything else that waits.
  bool Sync() { return connected_ && Exchange(false); }

  const std::string& group() const { return group_name_; }
  std::string name() const { return MemberName(member_); }
  // What went wrong since the last call.
  std::vector<std::string> TakeFailures() { return std::exchange(failures_, {}); }
  int signals_sent() const { return seq_; }
  long signals_heard() const { return heard_; }
  int connections() const { return connections_; }

 private:
  void Fail(const std::string& what) {
    if (++failure_count_ <= 20) {
      failures_.push_back(group_name_ + "/" + MemberName(member_) + ": " + what);
    }
  }

  void Drop() {
    client_.reset();
    connected_ = false;
  }

  // Connects until it succeeds (the port is closed while a new worker is
  // awaited) or `give_up` passes.
  bool Reconnect(Clock::time_point give_up) {
    while (Clock::now() < give_up) {
      client_ = std::make_unique<ArbiterClient>();
      if (client_->Open(port_, 10s).empty() &&
          // A long connection timeout: members fall silent while the test
          // checks the table at the end.
          client_->SendRaw(ConnectMsg(group_name_, MemberName(member_)) +
                           ConfigureMsg("ConnectionTimeout", "600000") + KeepAliveMsg("joined"))) {
        present_.clear();
        bool joined = false;
        while (auto items = client_->Receive(10s)) {
          if (*items == StillAlive("joined")) {
            joined = true;
            break;
          }
          if (items->size() == 2 && (*items)[0] == Code(6)) {
            present_.insert((*items)[1]);
          } else {
            Heard(*items);
          }
        }
        if (joined) {
          connected_ = true;
          ++connections_;
          return true;
        }
      }
      client_.reset();
      std::this_thread::sleep_for(50ms);
    }
    Fail("could not reconnect");
    return false;
  }

  // A KeepAlive, or a Signal and a KeepAlive, and everything up to the
  // StillAlive. False when the connection was lost on the way.
  bool Exchange(bool may_signal = true) {
    const std::string mark = "k" + std::to_string(++keepalives_);
    std::string bytes;
    if (may_signal && rng_() % 2 == 0) {
      bytes = SignalMsg(group_name_ + "/" + MemberName(member_) + "/" + std::to_string(seq_ + 1));
      ++seq_;  // sent or lost with the connection: never sent again
    }
    if (!client_->SendRaw(bytes + KeepAliveMsg(mark))) return false;
    while (auto items = client_->Receive(10s)) {
      if (*items == StillAlive(mark)) return true;
      Heard(*items);
    }
    return false;
  }

  // Checks one message from the mailbox.
  void Heard(const Items& items) {
    const auto is_member_name = [](const std::string& name) {
      for (int m = 0; m < kMembers; ++m) {
        if (name == MemberName(m)) return true;
      }
      return false;
    };
    if (items.empty()) return Fail("empty message");
    if (items.size() == 3 && items[0] == Code(8)) {
      ++heard_;
      const std::string& text = items[2];
      const size_t a = text.find('/');
      const size_t b = text.find('/', a == std::string::npos ? 0 : a + 1);
      if (a == std::string::npos || b == std::string::npos) return Fail("bad signal " + text);
      const std::string group = text.substr(0, a);
      const std::string sender = text.substr(a + 1, b - a - 1);
      const long seq = std::strtol(text.c_str() + b + 1, nullptr, 10);
      if (group != group_name_) return Fail("signal of another group: " + text);
      if (sender != items[1]) return Fail("signal " + text + " from " + items[1]);
      if (sender == MemberName(member_)) return Fail("own signal heard: " + text);
      long& last = last_seq_[sender];
      if (seq <= last) {
        return Fail("signal " + text + " after " + std::to_string(last) + " (twice or reordered)");
      }
      last = seq;
      return;
    }
    const bool membership = (items.size() == 2 && (items[0] == Code(7) || items[0] == Code(10))) ||
                            (items.size() == 3 && items[0] == Code(9));
    if (!membership) return Fail("unexpected message, code " + std::to_string(items[0][0]));
    if (!is_member_name(items[1]) || items[1] == MemberName(member_)) {
      Fail("membership news of " + items[1]);
    }
  }

  int group_;
  int member_;
  int port_;
  std::string group_name_ = GroupName(group_);
  std::minstd_rand rng_;
  std::unique_ptr<ArbiterClient> client_;
  bool connected_ = false;
  std::multiset<std::string> present_;
  int seq_ = 0;
  int keepalives_ = 0;
  long heard_ = 0;
  int connections_ = 0;
  std::map<std::string, long> last_seq_;
  std::vector<std::string> failures_;
  int failure_count_ = 0;
};

// ------------------------------------------------------------------- test

TEST(ArbiterChaos, MembersSurviveKilledConnectionsAndWorkers) {
  ASSERT_EQ(geteuid(), 0u) << "daemon tests run as root";
  const std::set<std::string> shm_before = ShmObjects();
  SyslogCapture log;
  const int port = FreeTcpPort();
  AgentRun agent({.config = "application_server.port=" + std::to_string(port) +
                            "\napplication_server.interface_address=127.0.0.1\n"
                            "http_server.enabled=false\n"
                            "privileges.user=nobody\nprivileges.group=nogroup\n",
                  .args = {},
                  .syslog = &log});
  auto supervisor_found = agent.WaitForSupervisor(10s);
  ASSERT_TRUE(supervisor_found);
  const pid_t supervisor = *supervisor_found;
  auto first_worker = agent.WaitForWorker(supervisor, 10s);
  ASSERT_TRUE(first_worker);
  ASSERT_TRUE(WaitForTcpPort(port, 10s));

  std::vector<std::unique_ptr<ChaosMember>> members;
  for (int g = 0; g < kGroups; ++g) {
    for (int m = 0; m < kMembers; ++m) members.push_back(std::make_unique<ChaosMember>(g, m, port));
  }
  const size_t all = members.size();
  const size_t supervisor_fds = SteadyDescriptorCount(supervisor);
  const size_t worker_fds = SteadyDescriptorCount(*first_worker);

  // Faulted phase.
  const auto length = ChaosLength();
  const auto start = Clock::now();
  const auto chaos_end = start + length;
  const auto give_up = chaos_end + 120s;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // However the test ends, the members stop before they are destroyed.
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (std::thread& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{stop, threads};
  for (auto& member : members) {
    threads.emplace_back([&stop, give_up, m = member.get()] { m->Run(stop, give_up); });
  }

  // Descriptors of a connection process in the steady state, from the
  // first ones to connect.
  size_t connection_fds = 0;
  for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
    const std::vector<pid_t> children = ChildrenOf(*first_worker);
    if (children.size() >= all) {
      for (pid_t child : children)
        connection_fds = std::max(connection_fds, DescriptorCount(child));
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(connection_fds, 0u) << "the members did not all connect";

  std::minstd_rand rng(17);
  pid_t worker = *first_worker;
  int connection_kills = 0;
  int worker_kills = 0;
  int looks = 0;
  int owner_died = 0;
  auto next_look = start;
  std::vector<std::string> table_faults;
  const Clock::time_point worker_kill_at[] = {start + length / 4, start + length / 2};
  while (Clock::now() < chaos_end) {
    if (worker_kills < 2 && Clock::now() >= worker_kill_at[worker_kills]) {
      ASSERT_EQ(kill(worker, SIGKILL), 0);
      ++worker_kills;
      auto next = agent.WaitForWorker(supervisor, 60s, worker);
      ASSERT_TRUE(next) << "no new worker";
      worker = *next;
      continue;
    }
    const std::vector<pid_t> children = ChildrenOf(worker);
    if (!children.empty()) {
      const pid_t victim = children[rng() % children.size()];
      if (!IsZombie(victim) && kill(victim, SIGKILL) == 0) ++connection_kills;
    }
    // A look at the table once connection processes exist: the worker sets
    // its table up before it forks the first one.
    if (Clock::now() >= next_look && !children.empty()) {
      next_look = Clock::now() + 2s;
      // A look at the table, under the agent's own lock.
      WorkerState view(worker);
      bool died = false;
      auto copy = view.ok() ? view.Copy(2s, &died) : nullptr;
      if (copy) {
        ++looks;
        owner_died += died ? 1 : 0;
        for (const std::string& fault : copy->Faults()) {
          table_faults.push_back(fault + (died ? " (after a holder died)" : ""));
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 200));
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  threads.clear();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  long sent = 0, heard = 0, connections = 0;
  for (auto& member : members) {
    sent += member->signals_sent();
    heard += member->signals_heard();
    connections += member->connections();
    for (const std::string& failure : member->TakeFailures()) ADD_FAILURE() << failure;
  }
  std::printf(
      "chaos: %.1f s, %zu members in %d groups, %d connection processes and %d workers killed, "
      "%ld connections, %ld signals sent, %ld heard, %d looks at the table (%d after a holder "
      "died)\n",
      seconds, all, kGroups, connection_kills, worker_kills, connections, sent, heard, looks,
      owner_died);
  EXPECT_EQ(worker_kills, 2);
  EXPECT_GT(connection_kills, 0);
  EXPECT_GT(heard, 0);
  EXPECT_GT(looks, 0);
  for (const std::string& fault : table_faults) ADD_FAILURE() << "table: " << fault;
  // A holder that died is detected and the lock taken over; no wait for it
  // runs out.
  EXPECT_FALSE(log.WaitFor(
      [](const SyslogRecord& r) { return r.text.find("Failed to lock") != std::string::npos; },
      0ms))
      << "an arbiter lock wait ran out";

  // Quiet: one connection process per member, nothing else.
  for (const auto deadline = Clock::now() + 30s;
       ChildrenOf(worker).size() != all && Clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(ChildrenOf(worker).size(), all) << "connection processes besides the members'";
  {
    WorkerState view(worker);
    ASSERT_TRUE(view.ok()) << "the worker's table could not be mapped";
    bool died = false;
    auto copy = view.Copy(5s, &died);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->Faults(), std::vector<std::string>{});
    std::multiset<std::string> names;
    for (int m = 0; m < kMembers; ++m) names.insert(MemberName(m));
    const auto in_use = MembersInUse(*copy);
    EXPECT_EQ(in_use.size(), static_cast<size_t>(kGroups));
    for (int g = 0; g < kGroups; ++g) {
      const auto it = in_use.find(GroupName(g));
      ASSERT_NE(it, in_use.end()) << GroupName(g);
      EXPECT_EQ(it->second, names) << GroupName(g);
    }
    EXPECT_TRUE(view.LockFree());
  }

  // Every member in turn leaves in order and comes back: it is told of
  // all nine peers.
  for (auto& member : members) {
    auto present = member->Rejoin(Clock::now() + 30s);
    ASSERT_TRUE(present) << member->group() << "/" << member->name();
    std::multiset<std::string> peers;
    for (int m = 0; m < kMembers; ++m) {
      if (MemberName(m) != member->name()) peers.insert(MemberName(m));
    }
    EXPECT_EQ(*present, peers) << member->group() << "/" << member->name();
  }
  for (auto& member : members) {
    EXPECT_TRUE(member->Sync());
    for (const std::string& failure : member->TakeFailures()) ADD_FAILURE() << failure;
  }

  // Nothing left behind: no zombie, no descriptor beyond the start's, no
  // shared-memory object.
  for (const auto deadline = Clock::now() + 30s;
       ChildrenOf(worker).size() != all && Clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  const std::vector<pid_t> connections_now = ChildrenOf(worker);
  EXPECT_EQ(connections_now.size(), all);
  for (pid_t pid : connections_now) {
    EXPECT_FALSE(IsZombie(pid)) << pid;
    EXPECT_LE(SteadyDescriptorCount(pid), connection_fds) << "connection process " << pid;
  }
  EXPECT_EQ(ChildrenOf(supervisor), std::vector<pid_t>{worker});
  EXPECT_LE(SteadyDescriptorCount(worker), worker_fds) << "worker";
  EXPECT_LE(SteadyDescriptorCount(supervisor), supervisor_fds) << "supervisor";
  EXPECT_EQ(ShmObjects(), shm_before);

  members.clear();
  auto status = agent.Terminate(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(agent.tree().WaitForEmpty(15s)) << "processes outlived the daemon";
  EXPECT_EQ(ShmObjects(), shm_before);
}

}  // namespace
}  // namespace zan_test
