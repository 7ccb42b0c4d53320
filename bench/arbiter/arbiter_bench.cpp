// Load on the arbiter: groups of members, each a process of its own with a
// TCP connection, sending a KeepAlive every 100 ms and a Signal every second.
// Reports the KeepAlive round trip and the delay from a Signal to its
// delivery to every peer, the same round trip against a plain loopback echo
// server (the reference: TCP, a process per connection and the codec, but
// no arbiter), and the lock waits that the agent logged. Then the churn
// run: 8 clients connecting and vanishing as fast as they can (every other
// one right after its Connect, the rest after a KeepAlive answered), with
// the Connect-to-StillAlive round trip, the lock failures logged and the
// slots leaked (64 members that can no longer connect afterwards).
//
// Usage: arbiter_bench [seconds]   (default 60; the churn runs half as long)
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ArbiterClient.h"
#include "agent_runner.h"
#include "process_tree.h"
#include "syslog_capture.h"
#include "utlPBCCodec.h"

using namespace zan_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kGroups = 3;
constexpr int kMembers = 20;
constexpr auto kKeepAliveEvery = 100ms;
constexpr auto kSignalEvery = 1000ms;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string member_name(int group, int member) {
  std::string name = "g";
  name += std::to_string(group);
  name += 'm';
  name += std::to_string(member);
  return name;
}

// KeepAlives sent in the first seconds meet 60 connections being forked and
// set up at once; they are reported apart from the steady state after it.
constexpr auto kWarmUp = 3s;

// One member's run. Writes "rtt <us> <sent_ms_after_start>" and
// "sig <sender> <sent_ns> <recv_ns>" lines to `out`.
int run_member(int port, int group, int member, std::chrono::seconds length,
               const std::string& out_path) {
  ArbiterClient client;
  if (!client.Open(port, 10s).empty()) return 2;
  const std::string name = member_name(group, member);
  client.SendRaw(ConnectMsg("group" + std::to_string(group), name) +
                 ConfigureMsg("ConnectionTimeout", "30000"));
  std::ofstream out(out_path);
  std::map<std::string, int64_t> pending;
  const auto start = Clock::now();
  const int64_t start_ns = now_ns();
  const auto end = start + length;
  // Members keep their own phase, as independent peers would, instead of
  // all 60 waking in the same instant every 100 ms.
  const int index = group * kMembers + member;
  auto next_keepalive = start + kKeepAliveEvery * index / (kGroups * kMembers);
  // Signals begin once every member has had time to connect, spread over
  // the second.
  auto next_signal = start + 2s + std::chrono::milliseconds(member * 1000 / kMembers);
  uint64_t seq = 0;
  while (Clock::now() < end) {
    const auto now = Clock::now();
    if (now >= next_keepalive) {
      const std::string text = std::to_string(seq++);
      pending[text] = now_ns();
      client.SendRaw(KeepAliveMsg(text));
      next_keepalive += kKeepAliveEvery;
    }
    // No Signal in the last second, so that every one sent has time to
    // reach all peers before they leave.
    // (Once signals stop, their time must not stay in the past: the loop
    // would spin and starve the machine.)
    if (now >= next_signal) {
      if (now < end - 1s) {
        client.SendRaw(SignalMsg(std::to_string(now_ns())));
        next_signal += kSignalEvery;
      } else {
        next_signal = end;
      }
    }
    const auto wake = std::min({next_keepalive, next_signal, end});
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    if (wait < 0ms) wait = 0ms;
    while (auto items = client.Receive(wait)) {
      const int64_t received = now_ns();
      if (items->size() == 2 && (*items)[0] == Code(5)) {
        auto it = pending.find((*items)[1]);
        if (it != pending.end()) {
          out << "rtt " << (received - it->second) / 1000 << " "
              << (it->second - start_ns) / 1000000 << "\n";
          pending.erase(it);
        }
      } else if (items->size() == 3 && (*items)[0] == Code(8)) {
        out << "sig " << (*items)[1] << " " << (*items)[2] << " " << received << "\n";
      }
      wait = 0ms;
    }
    if (client.Closed()) return 3;
  }
  // Collect the answers still on their way before leaving.
  const auto drain_until = Clock::now() + 2s;
  while (!pending.empty() && Clock::now() < drain_until) {
    auto items = client.Receive(100ms);
    if (!items) continue;
    if (items->size() == 2 && (*items)[0] == Code(5)) {
      auto it = pending.find((*items)[1]);
      if (it != pending.end()) {
        out << "rtt " << (now_ns() - it->second) / 1000 << " " << (it->second - start_ns) / 1000000
            << "\n";
        pending.erase(it);
      }
    }
  }
  client.SendRaw(DisconnectMsg("done"));
  client.WaitClosed(5s);
  out << "lost " << pending.size() << "\n";
  return 0;
}

// The reference: answers every KeepAlive at once with a StillAlive, in a
// process per connection, and ignores everything else.
[[noreturn]] void run_echo_server(int listener) {
  signal(SIGCHLD, SIG_IGN);
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    if (fork() == 0) {
      close(listener);
      char token[12];
      if (recv(fd, token, sizeof token, MSG_WAITALL) != 12) _exit(0);
      send(fd, "OK", 2, MSG_NOSIGNAL);
      std::string buffer;
      char chunk[4096];
      for (;;) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) _exit(0);
        buffer.append(chunk, static_cast<size_t>(n));
        for (;;) {
          std::istringstream in(buffer);
          std::vector<std::string> items;
          read_message(in, items, 2, 4096);
          const auto used = static_cast<std::streamoff>(in.tellg());
          if (used <= 0) break;
          buffer.erase(0, static_cast<size_t>(used));
          if (items.size() == 2 && items[0] == Code(2)) {
            const std::string reply = Encode({Code(5), items[1]});
            send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          } else if (items.size() == 2 && items[0] == Code(3)) {
            _exit(0);
          }
        }
      }
    }
    close(fd);
  }
}

// One churning client. Writes "rtt <us>" lines to `out`.
int run_churner(int port, int client_number, std::chrono::seconds length,
                const std::string& out_path) {
  std::ofstream out(out_path);
  const auto end = Clock::now() + length;
  for (int i = 0; Clock::now() < end; ++i) {
    ArbiterClient client;
    if (!client.Open(port, 10s).empty()) continue;
    const std::string name = "c" + std::to_string(client_number) + "-" + std::to_string(i % 4);
    const int64_t sent = now_ns();
    client.SendRaw(ConnectMsg("churn", name) + (i % 2 ? KeepAliveMsg("k") : std::string()));
    if (i % 2 == 0) continue;  // gone in the middle of its Connect
    while (auto items = client.Receive(5s)) {
      if (items->size() == 2 && (*items)[0] == Code(5)) {
        out << "rtt " << (now_ns() - sent) / 1000 << "\n";
        break;
      }
    }
  }
  return 0;
}

struct ChurnFigures {
  std::vector<double> rtt_ms;
  std::vector<double> steady_rtt_ms;  // sent after the warm-up
  int slots_leaked = 0;
};

// Churns from 8 clients, then counts the slots still to be had.
ChurnFigures run_churn(int port, std::chrono::seconds length) {
  constexpr int kChurners = 8;
  TempDir dir;
  std::vector<pid_t> children;
  for (int c = 0; c < kChurners; ++c) {
    const pid_t pid = fork();
    if (pid == 0) _exit(run_churner(port, c, length, dir / ("churn" + std::to_string(c))));
    children.push_back(pid);
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  ChurnFigures f;
  for (int c = 0; c < kChurners; ++c) {
    std::istringstream in(ReadFile(dir / ("churn" + std::to_string(c))));
    std::string kind;
    int64_t us;
    while (in >> kind >> us) f.rtt_ms.push_back(us / 1000.0);
  }
  std::this_thread::sleep_for(2s);  // the last connections end
  std::vector<std::unique_ptr<ArbiterClient>> probes;
  for (int i = 0; i < 64; ++i) {
    auto probe = std::make_unique<ArbiterClient>();
    bool answered = false;
    if (probe->Open(port, 10s).empty()) {
      probe->SendRaw(ConnectMsg("probe", "p" + std::to_string(i)) + KeepAliveMsg("k"));
      while (auto items = probe->Receive(5s)) {
        if (items->size() == 2 && (*items)[0] == Code(5)) {
          answered = true;
          break;
        }
      }
    }
    if (!answered) ++f.slots_leaked;
    probes.push_back(std::move(probe));
  }
  return f;
}

struct Figures {
  std::vector<double> rtt_ms;
  std::vector<double> steady_rtt_ms;  // sent after the warm-up
  std::vector<double> signal_all_ms;  // per Signal: until the last peer had it
  size_t signals_sent_to = 0, signals_short = 0, failed = 0, unanswered = 0;
};

Figures run_load(int port, std::chrono::seconds length) {
  TempDir dir;
  std::vector<pid_t> children;
  for (int g = 0; g < kGroups; ++g) {
    for (int m = 0; m < kMembers; ++m) {
      const std::string path = dir / member_name(g, m);
      const pid_t pid = fork();
      if (pid == 0) _exit(run_member(port, g, m, length, path));
      children.push_back(pid);
    }
  }
  Figures f;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++f.failed;
  }
  // (sender, sent) -> receive times at the peers
  std::map<std::pair<std::string, int64_t>, std::vector<int64_t>> deliveries;
  for (int g = 0; g < kGroups; ++g) {
    for (int m = 0; m < kMembers; ++m) {
      std::istringstream in(ReadFile(dir / member_name(g, m)));
      std::string kind;
      while (in >> kind) {
        if (kind == "rtt") {
          int64_t us, sent_ms;
          in >> us >> sent_ms;
          f.rtt_ms.push_back(us / 1000.0);
          if (std::chrono::milliseconds(sent_ms) >= kWarmUp) f.steady_rtt_ms.push_back(us / 1000.0);
        } else if (kind == "sig") {
          std::string sender;
          int64_t sent, received;
          in >> sender >> sent >> received;
          deliveries[{sender, sent}].push_back(received);
        } else if (kind == "lost") {
          size_t n;
          in >> n;
          f.unanswered += n;
        }
      }
    }
  }
  for (const auto& [key, times] : deliveries) {
    ++f.signals_sent_to;
    if (times.size() < kMembers - 1) {
      ++f.signals_short;
      continue;
    }
    f.signal_all_ms.push_back((*std::max_element(times.begin(), times.end()) - key.second) / 1e6);
  }
  return f;
}

std::string stats(std::vector<double> v) {
  if (v.empty()) return "no samples";
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  const auto over = [&](double ms) { return v.end() - std::upper_bound(v.begin(), v.end(), ms); };
  char line[200];
  std::snprintf(line, sizeof line,
                "n=%zu p50=%.3f ms p90=%.3f ms p99=%.3f ms max=%.3f ms, over 5 ms: %td", v.size(),
                at(0.5), at(0.9), at(0.99), v.back(), over(5.0));
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::max(1, std::atoi(argv[1])) : 60);
  const auto reference_length = std::max(std::chrono::seconds(5), length / 4);

  // Reference: plain loopback echo, same clients, same pacing.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 128);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
  const pid_t echo = fork();
  if (echo == 0) run_echo_server(listener);
  close(listener);
  std::printf("reference (loopback echo, process per connection), %lld s ...\n",
              static_cast<long long>(reference_length.count()));
  std::fflush(stdout);
  Figures reference = run_load(ntohs(address.sin_port), reference_length);
  kill(-echo, SIGKILL);
  kill(echo, SIGKILL);
  waitpid(echo, nullptr, 0);

  // The agent.
  SyslogCapture log;
  const int port = FreeTcpPort();
  Figures agent;
  ChurnFigures churn;
  size_t steady_records = 0;
  {
    AgentRun run({.config = "application_server.port=" + std::to_string(port) +
                            "\nhttp_server.enabled=false\n",
                  .syslog = &log});
    if (!WaitForTcpPort(port, 10s)) {
      std::fprintf(stderr, "agent did not start\n");
      return 1;
    }
    std::printf("agent: %d groups x %d members, %lld s ...\n", kGroups, kMembers,
                static_cast<long long>(length.count()));
    std::fflush(stdout);
    agent = run_load(port, length);
    std::this_thread::sleep_for(500ms);  // the last connections log their lock waits
    steady_records = log.Records().size();
    const auto churn_length = std::max(std::chrono::seconds(5), length / 2);
    std::printf("churn: 8 clients connecting and vanishing, %lld s ...\n",
                static_cast<long long>(churn_length.count()));
    std::fflush(stdout);
    churn = run_churn(port, churn_length);
  }

  uint64_t waits = 0, waiting_connections = 0, errors = 0;
  uint64_t steady_lock_failures = 0, churn_lock_failures = 0;
  const std::string prefix = "Arbiter lock waits on this connection: ";
  const std::vector<SyslogRecord> records = log.Records();
  for (size_t i = 0; i < records.size(); ++i) {
    const SyslogRecord& r = records[i];
    if (r.text.find("Failed to lock shmem mutex") != std::string::npos) {
      ++(i < steady_records ? steady_lock_failures : churn_lock_failures);
    }
    if (i >= steady_records) continue;
    if (r.text.rfind(prefix, 0) == 0) {
      waits += std::stoull(r.text.substr(prefix.size()));
      ++waiting_connections;
    }
    if (r.text.rfind("Arbiter client error: ", 0) == 0) ++errors;
  }

  std::printf("\nKeepAlive round trip\n");
  std::printf("  reference (loopback echo): %s\n", stats(reference.rtt_ms).c_str());
  std::printf("  agent (arbiter):           %s\n", stats(agent.rtt_ms).c_str());
  std::printf("after the first %lld s (every member connected)\n",
              static_cast<long long>(std::chrono::seconds(kWarmUp).count()));
  std::printf("  reference (loopback echo): %s\n", stats(reference.steady_rtt_ms).c_str());
  std::printf("  agent (arbiter):           %s\n", stats(agent.steady_rtt_ms).c_str());
  std::printf("Signal to delivery at every peer (peers fetch mail every 100 ms)\n");
  std::printf("  agent (arbiter):           %s\n", stats(agent.signal_all_ms).c_str());
  std::printf("  signals not seen by all %d peers: %zu of %zu\n", kMembers - 1, agent.signals_short,
              agent.signals_sent_to);
  std::printf("Lock waits (acquisitions that found the lock held): %llu, on %llu connections\n",
              static_cast<unsigned long long>(waits),
              static_cast<unsigned long long>(waiting_connections));
  std::printf(
      "Arbiter client errors logged: %llu; members failed: %zu (reference %zu); "
      "KeepAlives unanswered: %zu\n",
      static_cast<unsigned long long>(errors), agent.failed, reference.failed, agent.unanswered);
  std::printf("Lock failures logged: %llu\n",
              static_cast<unsigned long long>(steady_lock_failures));
  std::printf("\nChurn (8 clients connecting and vanishing)\n");
  std::printf("  Connect to StillAlive:     %s\n", stats(churn.rtt_ms).c_str());
  std::printf("  lock failures logged: %llu; slots leaked: %d of 64\n",
              static_cast<unsigned long long>(churn_lock_failures), churn.slots_leaked);
  return 0;
}
