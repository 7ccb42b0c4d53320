#include "ZANAgent.h"

#include <poll.h>
#include <sys/socket.h>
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
#include "TimedAdvertiser.h"
#include "Version.h"
#include "platform.h"

namespace {

const char kDefaultApplicationServerPort[] = "2188";

// This process's end of a stream connection whose other end only the
// advertiser holds; -1 while no advertiser was started. The advertiser sees
// its end read as ended when this process ends, however it ends, and then
// withdraws its announcements; this process sees its end read as ended once
// the advertiser has gone.
int advertiser_link = -1;

// True while the advertiser started by this process still runs.
bool AdvertiserRunning() {
  if (advertiser_link < 0) return false;
  pollfd link = {advertiser_link, POLLIN, 0};
  if (poll(&link, 1, 0) == 0) return true;
  close(advertiser_link);
  advertiser_link = -1;
  return false;
}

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

  // One advertiser at a time per supervising process: it is independent of
  // the worker, so a restarted worker keeps the one that runs; one that
  // ended (it failed) is replaced in the next cycle.
  if (IsTrue(GetParameter("advertiser.enabled", "false")) && !AdvertiserRunning()) {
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
  // Only the supervising process may keep the advertiser alive.
  if (advertiser_link >= 0) close(advertiser_link);
  advertiser_link = -1;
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
  int link[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) return;  // next cycle
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    close(link[0]);
    close(link[1]);
    return;  // the next cycle tries again
  }
  if (child == 0) {
    close(link[0]);
    // The intermediate child ends at once, so the advertiser belongs to no
    // agent process; the link alone ties it to this one.
    if (fork() != 0) _exit(0);
    // Advertises until this process ends; a failure leaves here as an
    // exception and ends the advertiser through the top-level handler.
    { TimedAdvertiser advertiser(link[1]); }
    std::exit(0);
  }
  close(link[1]);
  advertiser_link = link[0];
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
