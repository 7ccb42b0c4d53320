// The agent object: starts the advertiser (when enabled) and the worker
// process, and publishes the agent's properties in the status file.
#ifndef ZAN_AGENT_ZANAGENT_H_
#define ZAN_AGENT_ZANAGENT_H_

#include "Configurable.h"
#include "Loggable.h"

class Status;

class ZANAgent : public Loggable, public Configurable {
 public:
  // Logs the start, starts the advertiser when advertiser.enabled is "true"
  // and the one this process started earlier (if any) has ended, and forks
  // the worker.
  // Returns only in the calling process, holding the worker's pid (-1 when
  // the fork failed). The worker and the advertiser never return from here.
  // Destroying the object stops no process.
  ZANAgent();

  // Makes the calling process the owner of the status file and publishes
  // running, version and, when the application server is enabled, its port,
  // interface address and (with mirroring enabled) mirroring=on.
  void ReportStatus(Status* status);

  int worker_pid() const { return pid_; }

 private:
  // Body of the worker process: runs the application server and exits 0
  // however it ends, logging why.
  [[noreturn]] void RunWorker();

  // Starts the advertiser as a grandchild that belongs to no agent process;
  // it ends, withdrawing its announcements, when the calling process ends.
  void StartAdvertiser();

  int pid_;
};

#endif  // ZAN_AGENT_ZANAGENT_H_
