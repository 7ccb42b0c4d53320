// Loaded into blockseal with LD_PRELOAD: another program meddles with the
// file under conversion at a chosen moment. Right after the first pread of
// the file named by ZAN_MEDDLE_PATH that starts at or past byte
// ZAN_MEDDLE_AFTER_READ has returned, ZAN_MEDDLE_ACTION happens, once:
//   truncate:SIZE  the file is cut to SIZE bytes;
//   replace:PATH   the file at PATH is renamed over it;
//   create:PATH    the file PATH is created holding "meddler".
// Independently, a crash: the ZAN_MEDDLE_KILL_AT_WRITE-th pwrite (counted
// from 1) to the file named by ZAN_MEDDLE_KILL_PATH writes only the first
// half of its bytes (a torn write), and the process is killed with SIGKILL
// before the call returns.
// Every other call goes through unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fd_path.h"

namespace {

using PreadFn = ssize_t (*)(int, void*, size_t, off_t);

PreadFn RealPread() {
  static PreadFn real = reinterpret_cast<PreadFn>(dlsym(RTLD_NEXT, "pread"));
  return real;
}

std::atomic<bool> done{false};

bool IsTarget(int fd, const char* path) { return zan_test::FdOpensPath(fd, path); }

void Meddle(const char* path, const char* action) {
  if (std::strncmp(action, "truncate:", 9) == 0) {
    if (truncate(path, static_cast<off_t>(std::strtoll(action + 9, nullptr, 10))) != 0) _exit(97);
  } else if (std::strncmp(action, "replace:", 8) == 0) {
    if (rename(action + 8, path) != 0) _exit(97);
  } else if (std::strncmp(action, "create:", 7) == 0) {
    const int fd = open(action + 7, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || write(fd, "meddler", 7) != 7) _exit(97);
    close(fd);
  } else {
    _exit(98);
  }
}

ssize_t Interposed(int fd, void* buf, size_t len, off_t offset) {
  const ssize_t n = RealPread()(fd, buf, len, offset);
  const char* path = std::getenv("ZAN_MEDDLE_PATH");
  const char* after = std::getenv("ZAN_MEDDLE_AFTER_READ");
  const char* action = std::getenv("ZAN_MEDDLE_ACTION");
  if (done || path == nullptr || after == nullptr || action == nullptr) return n;
  if (offset < static_cast<off_t>(std::strtoll(after, nullptr, 10)) || !IsTarget(fd, path)) {
    return n;
  }
  if (done.exchange(true)) return n;
  const int saved = errno;
  Meddle(path, action);
  errno = saved;
  return n;
}

using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);

PwriteFn RealPwrite() {
  static PwriteFn real = reinterpret_cast<PwriteFn>(dlsym(RTLD_NEXT, "pwrite"));
  return real;
}

std::atomic<long> writes{0};

ssize_t InterposedWrite(int fd, const void* buf, size_t len, off_t offset) {
  const char* path = std::getenv("ZAN_MEDDLE_KILL_PATH");
  const char* at = std::getenv("ZAN_MEDDLE_KILL_AT_WRITE");
  if (path == nullptr || at == nullptr || !IsTarget(fd, path)) {
    return RealPwrite()(fd, buf, len, offset);
  }
  if (writes.fetch_add(1) + 1 != std::strtol(at, nullptr, 10)) {
    return RealPwrite()(fd, buf, len, offset);
  }
  if (len / 2 > 0) RealPwrite()(fd, buf, len / 2, offset);
  kill(getpid(), SIGKILL);
  for (;;) pause();
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buf, size_t len, off_t offset) {
  return InterposedWrite(fd, buf, len, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t len, off_t offset) {
  return InterposedWrite(fd, buf, len, offset);
}

extern "C" ssize_t pread(int fd, void* buf, size_t len, off_t offset) {
  return Interposed(fd, buf, len, offset);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t len, off_t offset) {
  return Interposed(fd, buf, len, offset);
}
