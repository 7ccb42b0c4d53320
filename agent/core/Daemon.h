// Detaching from the terminal, dropping root, and the termination flag.
#ifndef ZAN_AGENT_DAEMON_H_
#define ZAN_AGENT_DAEMON_H_

#include <atomic>
#include <string>

#include "Configurable.h"
#include "Exception.h"
#include "Loggable.h"

class Daemon : public Configurable, public Loggable {
 public:
  // The termination flag. Null until a termination signal (SIGTERM in
  // daemon mode) arrives; then it points to the one termination exception,
  // whose message is kTerminationMessage. Set from the signal handler only,
  // hence atomic (and lock-free). Forked children inherit its value.
  static std::atomic<const ExceptionFrom<Daemon>*> signal_exception;

  // The termination check. When the flag is set, throws a new
  // ExceptionFrom<Daemon> carrying a copy of the termination message;
  // otherwise does nothing. Connection I/O runs it before every socket read
  // and write, and the router runs it when the listener polls for
  // interruption, so a worker notices SIGTERM within one poll.
  static void CheckForTermination();

  // True while the agent is terminating.
  static bool IsTerminating() { return signal_exception.load() != nullptr; }

  // Detaches the process: checks for root, forks twice with setsid between,
  // ignores SIGHUP, installs onQuit for SIGTERM (without SA_RESTART, so a
  // SIGTERM interrupts blocking calls), changes to "/", closes every
  // descriptor and points 0, 1 and 2 at /dev/null. Returns in the grandchild;
  // the caller and the intermediate child exit with status 0. Throws
  // ExceptionFrom<Daemon> (ExceptionFrom<void> for a failed fork).
  void Daemonize();

  // Reopens the console file while still root, then sets the groups listed
  // in privileges.group (comma-separated; the first is the primary group)
  // and the user in privileges.user (uid 65534 when unknown), and forks once
  // more. Returns in the child; the caller exits with status 0.
  void DropPrivileges();
};

// "Received termination signal. Shutting down."
extern const char kTerminationMessage[];

// The SIGTERM handler: sets Daemon::signal_exception. Async-signal-safe.
void onQuit(int signal);

#endif  // ZAN_AGENT_DAEMON_H_
