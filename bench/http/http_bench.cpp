// Requests per second of the agent's web server under wrk, with
// "Connection: close" (one connection per request), for 1 and 8
// connections: the agent's 404 (no handler matches) and a handler's 200,
// each beside three references that answer the same bytes, in the same run:
// a minimal fork-per-connection server (http_reference_server); the same
// server linked against the libraries the agent links against, none of
// which it calls (what a forked process per connection costs with the
// agent's mappings, a floor for any program linked as the agent is); and
// that linked server writing as many system log records per connection as
// the agent writes for the request, before and after its answer (a floor
// for any such program that also writes the agent's records).
//
// Usage: http_bench REFERENCE_SERVER LINKED_REFERENCE_SERVER
//                   [seconds per measurement, default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent_runner.h"
#include "syslog_capture.h"

namespace {

using namespace std::chrono_literals;

// One URL-handler class answering under /bench.
const char kCatalog[] =
    "[urlhandler]\n"
    "clsid = {5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9}\n"
    "prefix = /bench\n"
    "text = {\"bench\":true}\n";

struct WrkResult {
  double rate = 0;
  std::string errors;  // wrk's "Socket errors" line, when it printed one
  bool ok = false;
};

WrkResult RunWrk(int port, const std::string& path, int connections, int seconds) {
  const int threads = connections < 2 ? 1 : 2;
  const std::string command = "wrk -t" + std::to_string(threads) + " -c" +
                              std::to_string(connections) + " -d" + std::to_string(seconds) +
                              "s -H 'Connection: close' http://127.0.0.1:" + std::to_string(port) +
                              path + " 2>&1";
  WrkResult result;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return result;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    const std::string text(line);
    if (text.rfind("Requests/sec:", 0) == 0) {
      result.rate = std::atof(text.c_str() + 13);
      result.ok = true;
    } else if (text.find("Socket errors:") != std::string::npos) {
      result.errors = text.substr(text.find("Socket errors:"));
      result.errors.pop_back();
    }
  }
  if (pclose(out) != 0) result.ok = false;
  return result;
}

// One request over a fresh connection; the whole answer.
std::string Fetch(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REFERENCE_SERVER LINKED_REFERENCE_SERVER [seconds]\n", argv[0]);
    return 2;
  }
  int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (seconds <= 0) seconds = 5;
  signal(SIGPIPE, SIG_IGN);

  zan_test::TempDir dir;
  zan_test::WriteFile(dir / "catalog", kCatalog);
  zan_test::SyslogCapture log;
  const int agent_port = zan_test::FreeTcpPort();
  zan_test::AgentRun agent({.config = "application_server.interface_address=127.0.0.1\n"
                                      "application_server.port=" +
                                      std::to_string(agent_port) + "\nmirroring.enabled=false\n",
                            .syslog = &log,
                            .env = {{"QUARNCOM_CATALOG", dir / "catalog"}}});
  if (!zan_test::WaitForTcpPort(agent_port, 10s)) {
    std::fprintf(stderr, "the agent did not start\n");
    return 1;
  }

  // The agent's records for each request: "Serving application: " and
  // "Looking for prefix: " (and "Prefix found." for a handler's answer)
  // before the answer, "Completed serving application: " after it.
  struct Target {
    const char* name;
    std::string path;
    std::string status;
    int records_before;
    int records_after;
  } targets[] = {{"404", "/agent/1/nothing", "HTTP/1.1 404 ", 2, 1},
                 {"200", "/agent/1/bench", "HTTP/1.1 200 ", 3, 1}};

  std::printf("wrk, Connection: close, %d s per measurement in 1 s slices taking turns\n", seconds);
  bool ok = true;
  for (const Target& target : targets) {
    // The reference answers with the agent's own bytes for this request.
    const std::string answer = Fetch(agent_port, target.path);
    if (answer.rfind(target.status, 0) != 0) {
      std::fprintf(stderr, "unexpected answer for %s:\n%s\n", target.path.c_str(), answer.c_str());
      return 1;
    }
    const std::string file = dir / ("answer" + std::string(target.name));
    zan_test::WriteFile(file, answer);
    const int reference_port = zan_test::FreeTcpPort();
    zan_test::ProcessTree reference({.argv = {argv[1], std::to_string(reference_port), file}});
    const int linked_port = zan_test::FreeTcpPort();
    zan_test::ProcessTree linked({.argv = {argv[2], std::to_string(linked_port), file}});
    const int records_port = zan_test::FreeTcpPort();
    zan_test::ProcessTree records(
        {.argv = {argv[2], std::to_string(records_port), file,
                  std::to_string(target.records_before), std::to_string(target.records_after)},
         .devlog = log.socket_path()});
    if (!zan_test::WaitForTcpPort(reference_port, 10s) ||
        !zan_test::WaitForTcpPort(linked_port, 10s) ||
        !zan_test::WaitForTcpPort(records_port, 10s)) {
      std::fprintf(stderr, "the reference servers did not start\n");
      return 1;
    }
    for (int connections : {1, 8}) {
      RunWrk(agent_port, target.path, connections, 1);  // warm-up
      // One-second slices, taking turns and each round in another order,
      // so that the machine's load changing during the run weighs on all
      // alike. Equal slices: the mean of their rates is the overall rate.
      const int ports[] = {reference_port, linked_port, records_port, agent_port};
      const char* const names[] = {"reference", "reference+libs", "reference+libs+records",
                                   "agent"};
      constexpr int kServers = sizeof ports / sizeof ports[0];
      WrkResult totals[kServers] = {{0, "", true}, {0, "", true}, {0, "", true}, {0, "", true}};
      for (int slice = 0; slice < seconds; ++slice) {
        for (int turn = 0; turn < kServers; ++turn) {
          const int server = (slice + turn) % kServers;
          WrkResult& total = totals[server];
          const WrkResult one = RunWrk(ports[server], target.path, connections, 1);
          total.rate += one.rate / seconds;
          total.ok = total.ok && one.ok;
          if (!one.errors.empty()) total.errors += (total.errors.empty() ? "" : "; ") + one.errors;
        }
      }
      log.Clear();
      const WrkResult& ref = totals[0];
      const WrkResult& with_libs = totals[1];
      const WrkResult& with_records = totals[2];
      const WrkResult& ours = totals[3];
      auto ratio = [](const WrkResult& of, const WrkResult& reference) {
        return reference.rate > 0 ? of.rate / reference.rate : 0.0;
      };
      std::printf(
          "%s  connections=%d  reference %8.0f req/s  reference+libs %8.0f req/s  "
          "reference+libs+records %8.0f req/s  agent %8.0f req/s  ratio %.2f\n"
          "    floors: reference+libs/reference %.2f, reference+libs+records/reference %.2f; "
          "agent/reference+libs+records %.2f\n",
          target.name, connections, ref.rate, with_libs.rate, with_records.rate, ours.rate,
          ratio(ours, ref), ratio(with_libs, ref), ratio(with_records, ref),
          ratio(ours, with_records));
      for (int server = 0; server < kServers; ++server) {
        if (!totals[server].errors.empty())
          std::printf("    %s: %s\n", names[server], totals[server].errors.c_str());
        ok = ok && totals[server].ok;
      }
    }
  }
  return ok ? 0 : 1;
}
