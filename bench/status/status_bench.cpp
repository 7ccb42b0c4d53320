// Completed status exchanges per second, with p50/p99 latency, for 1 and 8
// concurrent clients: the real agent (console mode, system log captured)
// against two references that fork one process per connection and send the
// same 29-byte reply from a file: a minimal C server built with the
// benchmark (the floor of fork-per-connection serving) and socat. One
// exchange is: connect, send the token, read until the server closes.
//
// Usage: status_bench REFERENCE_SERVER [seconds per measurement, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_runner.h"
#include "syslog_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kToken = "ZAN1STATUSAP";
const std::string kReply =
    std::string("\x01\x02\x02\x00\x07\x00Version\x0e\x00", 15) + "2015.2.5.953.1";

struct Result {
  double rate = 0;  // completed exchanges per second
  double p50_us = 0;
  double p99_us = 0;
  long failures = 0;
};

// One exchange; its latency in microseconds, or -1 when it failed.
double Exchange(int port) {
  auto start = Clock::now();
  int fd = zan_test::ConnectTcp("127.0.0.1", port);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  if (send(fd, kToken.data(), kToken.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kToken.size())) {
    char buffer[64];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (got != kReply) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Exchanges gathered over one or more stretches of measuring.
struct Sample {
  std::vector<double> latencies_us;
  double seconds = 0;
  long failures = 0;
};

// Adds `seconds` of exchanges from `clients` concurrent clients to `sample`.
void Measure(int port, int clients, double seconds, Sample& sample) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(clients);
  std::vector<long> failures(clients, 0);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      while (!stop) {
        double us = Exchange(port);
        if (us < 0) {
          ++failures[i];
        } else {
          latencies[i].push_back(us);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  sample.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < clients; ++i) {
    sample.latencies_us.insert(sample.latencies_us.end(), latencies[i].begin(), latencies[i].end());
    sample.failures += failures[i];
  }
}

Result Summarize(Sample sample) {
  std::vector<double>& all = sample.latencies_us;
  std::sort(all.begin(), all.end());
  Result r;
  r.failures = sample.failures;
  r.rate = sample.seconds > 0 ? all.size() / sample.seconds : 0;
  if (!all.empty()) {
    r.p50_us = all[all.size() / 2];
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

// Slices each measurement is split into.
constexpr int kSlices = 6;

bool WaitForPort(int port) { return zan_test::WaitForTcpPort(port, 10s); }

void Print(const char* name, int clients, const Result& r) {
  std::printf("%-6s clients=%d  %8.0f exchanges/s  p50 %7.0f us  p99 %7.0f us  failures %ld\n",
              name, clients, r.rate, r.p50_us, r.p99_us, r.failures);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s REFERENCE_SERVER [seconds]\n", argv[0]);
    return 2;
  }
  double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  if (seconds <= 0) seconds = 3.0;
  signal(SIGPIPE, SIG_IGN);

  zan_test::TempDir dir;
  zan_test::WriteFile(dir / "reply.bin", kReply);

  // The references: the minimal server and socat, one forked process per
  // connection each.
  int minimal_port = zan_test::FreeTcpPort();
  zan_test::ProcessTree minimal(
      {.argv = {argv[1], std::to_string(minimal_port), dir / "reply.bin"}});
  int socat_port = zan_test::FreeTcpPort();
  zan_test::ProcessTree socat(
      {.argv = {"/usr/bin/socat", "-U",
                "TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,reuseaddr,fork",
                "OPEN:" + (dir / "reply.bin") + ",rdonly"}});

  zan_test::SyslogCapture log;
  int agent_port = zan_test::FreeTcpPort();
  zan_test::AgentRun agent({.config = "application_server.interface_address=127.0.0.1\n"
                                      "application_server.port=" +
                                      std::to_string(agent_port) +
                                      "\nmirroring.enabled=false\nhttp_server.enabled=false\n",
                            .syslog = &log});
  if (!WaitForPort(minimal_port) || !WaitForPort(socat_port) || !WaitForPort(agent_port)) {
    std::fprintf(stderr, "servers did not start\n");
    return 1;
  }
  std::printf("status exchanges, %.1f s per measurement in %d interleaved slices\n", seconds,
              kSlices);
  bool ok = true;
  for (int clients : {1, 8}) {
    Sample warm_up;
    Measure(agent_port, clients, 0.3, warm_up);
    // The servers take turns in short slices, each slice in another order,
    // so that the machine's load changing during the run weighs on the
    // references and the agent alike.
    const int ports[] = {minimal_port, socat_port, agent_port};
    Sample samples[3];
    for (int slice = 0; slice < kSlices; ++slice) {
      for (int k = 0; k < 3; ++k) {
        const int server = (slice + k) % 3;
        Measure(ports[server], clients, seconds / kSlices, samples[server]);
      }
    }
    Result minimal_result = Summarize(samples[0]);
    Result socat_result = Summarize(samples[1]);
    Result ours = Summarize(samples[2]);
    Print("fork", clients, minimal_result);
    Print("socat", clients, socat_result);
    Print("agent", clients, ours);
    auto ratio = [&](const Result& reference) {
      return reference.rate > 0 ? ours.rate / reference.rate : 0;
    };
    std::printf("ratio agent/fork at %d client(s): %.2f   agent/socat: %.2f\n", clients,
                ratio(minimal_result), ratio(socat_result));
    ok = ok && ours.failures == 0 && minimal_result.failures == 0;
    log.Clear();
  }
  return ok ? 0 : 1;
}
