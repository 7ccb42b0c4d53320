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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agent_runner.h"
#include "exchange_load.h"
#include "syslog_capture.h"

namespace {

using namespace std::chrono_literals;

const zan_bench::Exchange kStatus{
    "ZAN1STATUSAP", std::string("\x01\x02\x02\x00\x07\x00Version\x0e\x00", 15) + "2015.2.5.953.1"};

// Slices each measurement is split into.
constexpr int kSlices = 6;

bool WaitForPort(int port) { return zan_test::WaitForTcpPort(port, 10s); }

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
  zan_test::WriteFile(dir / "reply.bin", kStatus.reply);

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
    zan_bench::Sample warm_up;
    zan_bench::Measure(agent_port, kStatus, clients, 0.3, warm_up);
    // The servers take turns in short slices, each slice in another order,
    // so that the machine's load changing during the run weighs on the
    // references and the agent alike.
    const int ports[] = {minimal_port, socat_port, agent_port};
    zan_bench::Sample samples[3];
    for (int slice = 0; slice < kSlices; ++slice) {
      for (int k = 0; k < 3; ++k) {
        const int server = (slice + k) % 3;
        zan_bench::Measure(ports[server], kStatus, clients, seconds / kSlices, samples[server]);
      }
    }
    const zan_bench::Result minimal_result = zan_bench::Summarize(samples[0]);
    const zan_bench::Result socat_result = zan_bench::Summarize(samples[1]);
    const zan_bench::Result ours = zan_bench::Summarize(samples[2]);
    zan_bench::Print("fork", clients, minimal_result);
    zan_bench::Print("socat", clients, socat_result);
    zan_bench::Print("agent", clients, ours);
    auto ratio = [&](const zan_bench::Result& reference) {
      return reference.rate > 0 ? ours.rate / reference.rate : 0;
    };
    std::printf("ratio agent/fork at %d client(s): %.2f   agent/socat: %.2f\n", clients,
                ratio(minimal_result), ratio(socat_result));
    ok = ok && ours.failures == 0 && minimal_result.failures == 0;
    log.Clear();
  }
  return ok ? 0 : 1;
}
