// Entry of zanagent: picks the mode from the first argument and, in daemon
// and console mode, supervises the worker process.
//
//   zanagent -v   print the version
//   zanagent -u   user mode: one worker, not watched
//   zanagent -c   console mode: supervise without detaching
//   zanagent      daemon mode (any other first argument too)
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "ArbiterApplication.h"
#include "Configurable.h"
#include "Daemon.h"
#include "Exception.h"
#include "Loggable.h"
#include "Status.h"
#include "Version.h"
#include "ZANAgent.h"
#include "platform.h"

namespace {

// Longest pause between two workers, in seconds.
constexpr std::uint64_t kMaxRestartInterval = 32;

// The arbiter's named shared-memory objects outlive every process; the
// supervisor removes them where it can (see RemoveSharedObjects).
void RemoveArbiterObjects(const Configurable& config) {
  if (config.GetParameter("mirroring.enabled", "true") == "true") {
    ArbiterApplication::RemoveSharedObjects();
  }
}

// Kills the worker and leaves the supervision loop through the handler.
[[noreturn]] void Terminate(pid_t worker, const Configurable& config) {
  kill_worker(worker);
  RemoveArbiterObjects(config);
  throw ExceptionFrom<Daemon>(kTerminationMessage);
}

// Supervision in daemon mode (detach = true) and console mode.
int Supervise(bool detach) {
  // The pause before the next worker; it only ever grows, for the life of
  // this process.
  static std::uint64_t restart_interval = 1;
  try {
    Daemon daemon;
    if (detach) daemon.Daemonize();

    Loggable log;
    Configurable config;
    Status status(config.GetParameter("agent_status_file", GetDefaultStatusFileName()));
    status.PublishProperty("running", "yes");

    if (detach) {
      RemoveArbiterObjects(config);
      daemon.DropPrivileges();
      status.PublishProperty("daemonized", "yes");
    }

    for (;;) {
      ZANAgent agent;
      agent.ReportStatus(&status);

      for (bool ended = false; !ended;) {
        if (Daemon::IsTerminating()) Terminate(agent.worker_pid(), config);
        ended = worker_ended(agent.worker_pid());
        sleep_seconds_unless(1, Daemon::IsTerminating);
      }
      if (Daemon::IsTerminating()) Terminate(agent.worker_pid(), config);

      Loggable::LogEmergencyMessage("Application server died unexpectedly!!", Loggable::Critical);
      restart_interval *= 2;
      if (restart_interval > kMaxRestartInterval) restart_interval = kMaxRestartInterval;
      sleep_seconds_unless(static_cast<unsigned>(restart_interval), Daemon::IsTerminating);
      Loggable::LogEmergencyMessage("Restarting application server!!", Loggable::Critical);
    }
  } catch (const std::exception& e) {
    if (Daemon::IsTerminating()) {
      Loggable::LogEmergencyMessage(e.what(), Loggable::Critical);
      return 0;
    }
    Loggable::LogEmergencyMessage(std::string("Exception caught: ") + e.what(), Loggable::Critical);
    return 1;
  } catch (...) {
    Loggable::LogEmergencyMessage("Unknown exception caught.", Loggable::Critical);
    return 1;
  }
}

}  // namespace

int main_user() {
  try {
    Loggable log;
    log.LogMessage("Starting in user mode.", Loggable::Info);
    try {
      Configurable config;
      Status status(config.GetParameter("agent_status_file", GetDefaultStatusFileName()));
      status.PublishProperty("running", "yes");
      ZANAgent agent;
      agent.ReportStatus(&status);
      for (;;) sleep_seconds(60);
    } catch (const std::exception& e) {
      log.LogMessage(std::string("Exception caught in user mode: ") + e.what(), Loggable::Info);
      return 1;
    } catch (...) {
      log.LogMessage("Unknown exception caught in user mode.", Loggable::Info);
      return 0;
    }
  } catch (const std::exception& e) {
    // Only the first Loggable can fail (the configuration did not load); the
    // failure still goes to the system log instead of aborting the program.
    Loggable::LogEmergencyMessage(std::string("Exception caught in user mode: ") + e.what(),
                                  Loggable::Info);
    return 1;
  }
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "-v") == 0) {
    std::printf("ZAN Agent. Version: %s\n", kAgentVersion);
    return 0;
  }
  bind_symbols_at_start(argv);
  if (std::strcmp(mode, "-u") == 0) return main_user();
  return Supervise(std::strcmp(mode, "-c") != 0);
}
