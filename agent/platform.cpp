/*
 * Polls a child process without blocking, or kills and reaps it.
 */
#include "platform.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

void sleep_seconds(unsigned seconds) { sleep(seconds); }

bool worker_ended(pid_t pid) {
  if (pid <= 0) return true;
  pid_t result = waitpid(pid, nullptr, WNOHANG);
  if (result == pid) return true;
  return result < 0 && errno == ECHILD;
}

void kill_worker(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  // Retried on EINTR, or the child could stay a zombie.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}
