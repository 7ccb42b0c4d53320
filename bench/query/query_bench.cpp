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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent_runner.h"
#include "exchange_load.h"
#include "loopback.h"
#include "process_tree.h"
#include "syslog_capture.h"

namespace {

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

// A catalog of `count` instances; the last is the one the benchmark asks for.
std::string Catalog(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += "[instance]\nname = INST" + std::to_string(i) + "\nport = " + std::to_string(1971 + i) +
            "\ndirectory = /opt/quarn/inst" + std::to_string(i) + "\nversion = 2015.2\n";
  }
  return text;
}

zan_bench::Exchange Query(int count) {
  return {"ZAN1QUERYINS" + Frame({"inst" + std::to_string(count)}),
          Frame({"OK", "/opt/quarn/inst" + std::to_string(count), std::to_string(1971 + count)})};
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
  const zan_bench::Exchange status{
      "ZAN1STATUSAP",
      std::string("\x01\x02\x02\x00\x07\x00Version\x0e\x00", 15) + "2015.2.5.953.1"};
  std::printf("instance queries against status exchanges, %.1f s per measurement\n", seconds);
  bool ok = true;
  for (int clients : {1, 8}) {
    zan_bench::Sample warm_up;
    zan_bench::Measure(port, status, clients, 0.3, warm_up);
    zan_bench::Sample status_sample;
    zan_bench::Measure(port, status, clients, seconds, status_sample);
    const zan_bench::Result reference = zan_bench::Summarize(status_sample);
    zan_bench::Print("status", clients, reference);
    ok = ok && reference.failures == 0;
    for (int count : {1, 100}) {
      zan_test::WriteFile(catalog, Catalog(count));
      zan_bench::Sample query_sample;
      zan_bench::Measure(port, Query(count), clients, seconds, query_sample);
      const zan_bench::Result query = zan_bench::Summarize(query_sample);
      zan_bench::Print("query/" + std::to_string(count), clients, query);
      double ratio = reference.rate > 0 ? query.rate / reference.rate : 0;
      std::printf("ratio query(%d instances)/status at %d client(s): %.2f\n", count, clients,
                  ratio);
      ok = ok && query.failures == 0;
    }
    log.Clear();
  }
  return ok ? 0 : 1;
}
