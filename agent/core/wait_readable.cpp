#include "wait_readable.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

int WaitReadable(int fd, timespec& left) {
  if (left.tv_sec <= 0 && left.tv_nsec <= 0) return 0;
  pollfd p{fd, POLLIN, 0};
  // The system call itself, not the C library's wrapper: the call writes
  // the time still left back into `left`, which the wrapper may hide.
  const long ready = syscall(SYS_ppoll, &p, 1, &left, nullptr, static_cast<long>(_NSIG / 8));
  if (ready > 0) return 1;
  if (ready == 0) {
    left = {0, 0};
    return 0;
  }
  return -1;
}

timespec MillisecondsLeft(long milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  return {milliseconds / 1000, milliseconds % 1000 * 1000000};
}
