#include "platform.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The loader's switch, and the mark that this program set it itself (so
// that it is taken away again and nothing started later inherits it).
const char kBindNow[] = "LD_BIND_NOW";
const char kBindNowSetHere[] = "ZAN_AGENT_BIND_NOW_SET";

}  // namespace

void bind_symbols_at_start(char** argv) {
  if (std::getenv(kBindNowSetHere) != nullptr) {
    // The image run again: the loader has bound everything.
    unsetenv(kBindNow);
    unsetenv(kBindNowSetHere);
    return;
  }
  const char* bind_now = std::getenv(kBindNow);
  if (bind_now != nullptr) return;  // the caller's choice stands
  // The program's own file by its path, so that the process keeps its name.
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return;
  path[length] = '\0';
  if (setenv(kBindNow, "1", 1) != 0 || setenv(kBindNowSetHere, "1", 1) != 0) {
    unsetenv(kBindNow);
    unsetenv(kBindNowSetHere);
    return;
  }
  execv(path, argv);
  // Not run again (the file was replaced or removed): lazily bound, as it is.
  unsetenv(kBindNow);
  unsetenv(kBindNowSetHere);
}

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
