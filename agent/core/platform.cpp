#include "platform.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

void sleep_seconds(unsigned seconds) { sleep(seconds); }

void sleep_seconds_unless(unsigned seconds, bool (*stop)()) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &old);
  if (!stop()) {
    // ppoll unblocks SIGTERM and waits in one step.
    struct timespec timeout = {static_cast<time_t>(seconds), 0};
    ppoll(nullptr, 0, &timeout, &old);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

bool worker_ended(pid_t pid) {
  if (pid <= 0) return true;
  pid_t result = waitpid(pid, nullptr, WNOHANG);
  if (result == pid) return true;
  return result < 0 && errno == ECHILD;
}

void kill_worker(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}
