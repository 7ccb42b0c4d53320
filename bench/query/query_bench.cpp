// Instance queries per second against status exchanges, on one running
// agent (console mode, system log captured): "ZAN1QUERYINS" with 1 and with
// 100 catalogued instances (the queried one last, so the whole database is
// walked), and "ZAN1STATUSAP" as the reference, each with 1 and 8
// concurrent clients. Every query builds the instance database afresh,
// which reads and parses the catalog. One exchange is: connect, send the
// token (and the request), read until the agent closes.
//
// Usage: query_bench [seconds per measurement, default 3]
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent_runner.h"
#include "loopback.h"
#include "process_tree.h"
#include "syslog_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A codec message with size format 2.
std::string Frame(const std::vector<std::string>& items) {
  std::string out("\x01\x02", 2);
  auto put = [&out](size_t n) {
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8 & 0xFF));
  };
  put(items.size());
  for (const std::string& item : items) {
    put(item.size());
    out += item;
  }
  return out;
}

struct Exchange {
  std::string request;
  std::string reply;
};

struct Result {
  double rate = 0;
  double p50_us = 0;
  double p99_us = 0;
  long failures = 0;
};

double Once(int port, const Exchange& exchange) {
  auto start = Clock::now();
  int fd = zan_test::ConnectTcp("127.0.0.1", port);
  if (fd < 0) return -1;
  timeval limit{5, 0};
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

Result Measure(int port, const Exchange& exchange, int clients, double seconds) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(clients);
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
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  Result r;
  for (int i = 0; i < clients; ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    r.failures += failures[i];
  }
  std::sort(all.begin(), all.end());
  r.rate = all.size() / elapsed;
  if (!all.empty()) {
    r.p50_us = all[all.size() / 2];
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

// A catalog of `count` instances; the last is the one the benchmark asks for.
std::string Catalog(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += "[instance]\nname = INST" + std::to_string(i) + "\nport = " + std::to_string(1971 + i) +
            "\ndirectory = /opt/quarn/inst" + std::to_string(i) + "\nversion = 2015.2\n";
  }
  return text;
}

Exchange Query(int count) {
  return {"ZAN1QUERYINS" + Frame({"inst" + std::to_string(count)}),
          Frame({"OK", "/opt/quarn/inst" + std::to_string(count), std::to_string(1971 + count)})};
}

void Print(const std::string& name, int clients, const Result& r) {
  std::printf("%-14s clients=%d  %8.0f exchanges/s  p50 %7.0f us  p99 %7.0f us  failures %ld\n",
              name.c_str(), clients, r.rate, r.p50_us, r.p99_us, r.failures);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0) seconds = 3.0;
  signal(SIGPIPE, SIG_IGN);

  zan_test::TempDir dir;
  const std::string catalog = dir / "catalog";
  zan_test::SyslogCapture log;
  int port = zan_test::FreeTcpPort();
  zan_test::AgentRun agent({.config = "application_server.interface_address=127.0.0.1\n"
                                      "application_server.port=" +
                                      std::to_string(port) + "\nhttp_server.enabled=false\n",
                            .syslog = &log,
                            .env = {{"QUARNCOM_CATALOG", catalog}}});
  if (!zan_test::WaitForTcpPort(port, 10s)) {
    std::fprintf(stderr, "agent did not start\n");
    return 1;
  }
  const Exchange status{"ZAN1STATUSAP", std::string("\x01\x02\x02\x00\x07\x00Version\x0e\x00", 15) +
                                            "2015.2.5.953.1"};
  std::printf("instance queries against status exchanges, %.1f s per measurement\n", seconds);
  bool ok = true;
  for (int clients : {1, 8}) {
    Measure(port, status, clients, 0.3);  // warm-up
    Result reference = Measure(port, status, clients, seconds);
    Print("status", clients, reference);
    ok = ok && reference.failures == 0;
    for (int count : {1, 100}) {
      zan_test::WriteFile(catalog, Catalog(count));
      Result query = Measure(port, Query(count), clients, seconds);
      Print("query/" + std::to_string(count), clients, query);
      double ratio = reference.rate > 0 ? query.rate / reference.rate : 0;
      std::printf("ratio query(%d instances)/status at %d client(s): %.2f\n", count, clients,
                  ratio);
      ok = ok && query.failures == 0;
    }
    log.Clear();
  }
  return ok ? 0 : 1;
}
