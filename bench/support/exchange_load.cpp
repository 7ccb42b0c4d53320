/*
 * Drives timed load against a server on the local machine and reduces it to a rate and two
 * percentiles. Measure runs one thread per client, each repeating Once until a shared flag stops
 * it, and adds the outcome to the caller's Sample. Several calls can therefore fill one Sample
 * before Summarize sorts its own copy.
 */
#include "exchange_load.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "loopback.h"

namespace zan_bench {
namespace {

using Clock = std::chrono::steady_clock;

// One exchange; its latency in microseconds, or -1 when it failed.
double Once(int port, const Exchange& exchange) {
  auto start = Clock::now();
  int fd = zan_test::ConnectTcp("127.0.0.1", port);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  // Without a receive timeout, a server that never closes would block the read, and Measure would
  // then wait forever in join. After 5 silent seconds the read fails and the reply is judged as it
  // stands.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  if (send(fd, exchange.request.data(), exchange.request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(exchange.request.size())) {
    char buffer[256];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (got != exchange.reply) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

void Measure(int port, const Exchange& exchange, int clients, double seconds, Sample& sample) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(clients);
  // Each thread writes its own slot, so no lock is needed; the slots are read after the joins.
  std::vector<long> failures(clients, 0);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      while (!stop) {
        double us = Once(port, exchange);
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
  // Taken after the joins, because exchanges still running when the flag was set are counted too.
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
    // With 200 latencies this picks index 198; with one, index 0.
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

void Print(const std::string& name, int clients, const Result& r) {
  std::printf("%-14s clients=%d  %8.0f exchanges/s  p50 %7.0f us  p99 %7.0f us  failures %ld\n",
              name.c_str(), clients, r.rate, r.p50_us, r.p99_us, r.failures);
}

}  // namespace zan_bench
