#include "ZANAgent.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "ApplicationMap.h"
#include "ApplicationServer.h"
#include "Applications.h"
#include "Daemon.h"
#include "Status.h"
#include "Version.h"
#include "platform.h"

namespace {

const char kDefaultApplicationServerPort[] = "2188";

// Set once this process has started the advertiser.
bool advertiser_started = false;

// The worker's service: registers the enabled applications and serves
// them until the listener stops (normally by the termination exception).
void RunApplicationServer() {
  Applications applications;
  std::unique_ptr<ApplicationMap> map(new ApplicationMap);
  applications.RegisterApplications(map.get());
  ApplicationServer server(map.get(), false);
}

}  // namespace

ZANAgent::ZANAgent() : pid_(-1) {
  LogMessage("Starting", Notice);
  LogMessage("ZANAgent starting up", Info);

  // One advertiser per supervising process: it is independent of the
  // worker and runs on by itself, so a restarted worker needs no new one.
  if (IsTrue(GetParameter("advertiser.enabled", "false")) && !advertiser_started) {
    StartAdvertiser();
  }

  if (IsTrue(GetParameter("application_server.enabled", "true"))) {
    LogMessage("Application server enabled.", Info);
  }

  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) RunWorker();
}

void ZANAgent::RunWorker() {
  try {
    RunApplicationServer();
  } catch (const std::exception& e) {
    LogMessage(std::string("Application server terminated due to exception: ") + e.what(), Error);
  } catch (...) {
    LogMessage("Application server terminated due to unknown exception.", Error);
  }
  std::exit(0);
}

void ZANAgent::StartAdvertiser() {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return;  // the next cycle tries again
  advertiser_started = true;
  if (child == 0) {
    // The intermediate child ends at once, so the advertiser belongs to no
    // agent process.
    if (fork() != 0) _exit(0);
    // The advertiser runs here for as long as the process lives; until it
    // exists there is nothing to advertise with.
    std::exit(0);
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void ZANAgent::ReportStatus(Status* status) {
  status->TakeOwnership();
  status->PublishProperty("running", "yes");
  status->PublishProperty("version", kAgentVersion);
  if (IsTrue(GetParameter("application_server.enabled", "true"))) {
    status->PublishProperty("application_server.port",
                            GetParameter("application_server.port", kDefaultApplicationServerPort));
    status->PublishProperty("application_server.interface_address",
                            GetParameter("application_server.interface_address", "*"));
    if (IsTrue(GetParameter("mirroring.enabled", "true"))) {
      status->PublishProperty("mirroring", "on");
    }
  }
}
