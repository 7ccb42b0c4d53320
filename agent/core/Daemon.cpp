#include "Daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

const char kTerminationMessage[] = "Received termination signal. Shutting down.";

std::atomic<const ExceptionFrom<Daemon>*> Daemon::signal_exception{nullptr};
static_assert(std::atomic<const ExceptionFrom<Daemon>*>::is_always_lock_free,
              "the termination flag is set from a signal handler");

namespace {

// The one termination exception. Built before main runs, so the signal
// handler only stores a pointer; it lives until the process ends.
const ExceptionFrom<Daemon>* const QuitException = new ExceptionFrom<Daemon>(kTerminationMessage);

// Used when privileges.user names no known user.
constexpr uid_t kUnknownUserId = 65534;
// Descriptors closed when the hard limit is unlimited.
constexpr rlim_t kUnlimitedDescriptors = 1024;

// Forks; the parent exits with status 0 and the child returns.
void createChild() {
  // Buffered output would otherwise be written by both processes.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw ExceptionFrom<void>("Can't fork.");
  if (pid > 0) std::exit(0);
}

gid_t groupToGid(const std::string& name) {
  const struct group* entry = getgrnam(name.c_str());
  if (entry == nullptr) {
    throw ExceptionFrom<Daemon>("Can't find group '" + name +
                                "' listed in privileges.group of /etc/zanagent/zanagent.conf");
  }
  return entry->gr_gid;
}

// Splits at every comma; empty names stay in the list.
std::vector<std::string> SplitGroupNames(const std::string& list) {
  std::vector<std::string> names;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type comma = list.find(',', start);
    if (comma == std::string::npos) {
      names.push_back(list.substr(start));
      return names;
    }
    names.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
}

void CloseDescriptorsBelow(rlim_t limit) {
  if (limit == 0) return;
  unsigned int last = static_cast<unsigned int>(limit - 1);
  if (close_range(0, last, 0) == 0) return;
  for (rlim_t fd = 0; fd < limit; ++fd) close(static_cast<int>(fd));
}

}  // namespace

void onQuit(int) {
  const ExceptionFrom<Daemon>* expected = nullptr;
  Daemon::signal_exception.compare_exchange_strong(expected, QuitException);
}

void Daemon::CheckForTermination() {
  if (signal_exception.load() != nullptr) {
    throw ExceptionFrom<Daemon>(signal_exception.load()->what());
  }
}

void Daemon::Daemonize() {
  if (getuid() != 0) throw ExceptionFrom<Daemon>("ZANAgent must be launched by root.");
  umask(077);

  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    throw ExceptionFrom<Daemon>("Can't get file handle limit.");
  }

  createChild();
  setsid();

  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  if (sigaction(SIGHUP, &action, nullptr) != 0) {
    throw ExceptionFrom<Daemon>("Can't ignore SIGHUP.");
  }
  // No SA_RESTART: SIGTERM must interrupt sleep, waitpid and select so that
  // the termination check runs at once.
  action.sa_handler = onQuit;
  if (sigaction(SIGTERM, &action, nullptr) != 0) {
    throw ExceptionFrom<Daemon>("Can't install SIGTERM handler.");
  }

  createChild();
  if (chdir("/") != 0) throw ExceptionFrom<Daemon>("Can't chdir to /.");

  CloseDescriptorsBelow(limit.rlim_max == RLIM_INFINITY ? kUnlimitedDescriptors : limit.rlim_max);
  int null = open("/dev/null", O_RDWR);
  if (null == 0) {
    dup(null);
    dup(null);
  }
}

void Daemon::DropPrivileges() {
  ResetLogs();

  // Resolve every group before changing anything, so that an unknown name
  // leaves the process's groups as they were.
  std::vector<gid_t> gids;
  for (const std::string& name : SplitGroupNames(GetParameter("privileges.group", "zanagent"))) {
    gids.push_back(groupToGid(name));
  }

  if (setgroups(0, nullptr) != 0) {
    throw ExceptionFrom<Daemon>("Can't remove supplementary groups.");
  }
  if (setgid(gids.front()) != 0) throw ExceptionFrom<Daemon>("Can't set real/effective group.");
  if (gids.size() > 1 && setgroups(gids.size() - 1, gids.data() + 1) != 0) {
    throw ExceptionFrom<Daemon>("Can't set supplementary groups.");
  }

  const struct passwd* user = getpwnam(GetParameter("privileges.user", "zanagent").c_str());
  if (setuid(user != nullptr ? user->pw_uid : kUnknownUserId) != 0) {
    throw ExceptionFrom<Daemon>("Can't set uid.");
  }

  createChild();
}
