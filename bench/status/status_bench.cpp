// Completed status exchanges per second, with p50/p99 latency, for 1 and 8
// concurrent clients: the real agent (system log captured) against
// references that fork one process per connection and send the same 29-byte
// reply from a file, in the same run:
// - "fork", a minimal C server built with the benchmark: the floor of
//   fork-per-connection serving;
// - "fork+libs", the same server linked against the libraries the agent
//   links against, none of which it calls: what a forked process per
//   connection costs with the agent's mappings, a floor for any program
//   linked as the agent is;
// - socat.
// One exchange is: connect, send the token, read until the server closes.
//
// Usage: status_bench REFERENCE_SERVER LINKED_REFERENCE_SERVER
//                     [seconds per measurement, default 3]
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
#include <optional>
#include <string>
#include <vector>

#include "agent_runner.h"
#include "exchange_load.h"
#include "mappings.h"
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
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REFERENCE_SERVER LINKED_REFERENCE_SERVER [seconds]\n", argv[0]);
    return 2;
  }
  double seconds = argc > 3 ? std::atof(argv[3]) : 3.0;
  if (seconds <= 0) seconds = 3.0;
  signal(SIGPIPE, SIG_IGN);

  zan_test::TempDir dir;
  zan_test::WriteFile(dir / "reply.bin", kStatus.reply);

  // The references: the minimal server bare and linked as the agent is, and
  // socat, one forked process per connection each.
  int minimal_port = zan_test::FreeTcpPort();
  zan_test::ProcessTree minimal(
      {.argv = {argv[1], std::to_string(minimal_port), dir / "reply.bin"}});
  int linked_port = zan_test::FreeTcpPort();
  zan_test::ProcessTree linked({.argv = {argv[2], std::to_string(linked_port), dir / "reply.bin"}});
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
  if (!WaitForPort(minimal_port) || !WaitForPort(linked_port) || !WaitForPort(socat_port) ||
      !WaitForPort(agent_port)) {
    std::fprintf(stderr, "servers did not start\n");
    return 1;
  }
  std::printf("status exchanges, %.1f s per measurement in %d interleaved slices\n", seconds,
              kSlices);
  const std::optional<pid_t> supervisor = agent.WaitForSupervisor(10s);
  const std::optional<pid_t> worker =
      supervisor ? agent.WaitForWorker(*supervisor, 10s) : std::nullopt;
  std::printf("mappings of the forking process: fork %d, fork+libs %d, agent's worker %d\n",
              zan_bench::MappingCount(minimal.pid()), zan_bench::MappingCount(linked.pid()),
              worker ? zan_bench::MappingCount(*worker) : -1);
  bool ok = true;
  for (int clients : {1, 8}) {
    zan_bench::Sample warm_up;
    zan_bench::Measure(agent_port, kStatus, clients, 0.3, warm_up);
    // The servers take turns in short slices, each slice in another order,
    // so that the machine's load changing during the run weighs on the
    // references and the agent alike.
    const int ports[] = {minimal_port, linked_port, socat_port, agent_port};
    constexpr int kServers = sizeof ports / sizeof ports[0];
    zan_bench::Sample samples[kServers];
    for (int slice = 0; slice < kSlices; ++slice) {
      for (int k = 0; k < kServers; ++k) {
        const int server = (slice + k) % kServers;
        zan_bench::Measure(ports[server], kStatus, clients, seconds / kSlices, samples[server]);
      }
    }
    const zan_bench::Result minimal_result = zan_bench::Summarize(samples[0]);
    const zan_bench::Result linked_result = zan_bench::Summarize(samples[1]);
    const zan_bench::Result socat_result = zan_bench::Summarize(samples[2]);
    const zan_bench::Result ours = zan_bench::Summarize(samples[3]);
    zan_bench::Print("fork", clients, minimal_result);
    zan_bench::Print("fork+libs", clients, linked_result);
    zan_bench::Print("socat", clients, socat_result);
    zan_bench::Print("agent", clients, ours);
    auto ratio = [](const zan_bench::Result& of, const zan_bench::Result& reference) {
      return reference.rate > 0 ? of.rate / reference.rate : 0;
    };
    std::printf(
        "ratio at %d client(s): agent/fork %.2f   fork+libs/fork %.2f   agent/fork+libs %.2f   "
        "agent/socat %.2f\n",
        clients, ratio(ours, minimal_result), ratio(linked_result, minimal_result),
        ratio(ours, linked_result), ratio(ours, socat_result));
    ok = ok && ours.failures == 0 && minimal_result.failures == 0 && linked_result.failures == 0;
    log.Clear();
  }
  return ok ? 0 : 1;
}
