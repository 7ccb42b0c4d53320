// Loaded into a program under test with LD_PRELOAD: another process changes
// the file under it. Before (or, with ZAN_CHANGE_AFTER=1, after) the first
// pread or pwrite on the file named by ZAN_CHANGE_PATH whose bytes reach
// past byte ZAN_CHANGE_AT, the file is either cut to ZAN_CHANGE_SIZE bytes
// or has the file ZAN_CHANGE_WITH renamed over it. It happens once; every
// call goes through unchanged.
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fd_path.h"

namespace {

bool done = false;

bool IsTarget(int fd, const char* path) { return zan_test::FdOpensPath(fd, path); }

// True when this call is the one the change comes with.
bool Due(int fd, size_t len, off_t offset) {
  const char* path = std::getenv("ZAN_CHANGE_PATH");
  const char* at = std::getenv("ZAN_CHANGE_AT");
  if (done || path == nullptr || at == nullptr || !IsTarget(fd, path)) return false;
  return offset + static_cast<off_t>(len) > static_cast<off_t>(std::strtoll(at, nullptr, 10));
}

void Change() {
  done = true;
  const char* path = std::getenv("ZAN_CHANGE_PATH");
  const char* size = std::getenv("ZAN_CHANGE_SIZE");
  const char* with = std::getenv("ZAN_CHANGE_WITH");
  if (size != nullptr && truncate(path, static_cast<off_t>(std::strtoll(size, nullptr, 10))) != 0)
    std::abort();
  if (with != nullptr && rename(with, path) != 0) std::abort();
}

bool After() {
  const char* after = std::getenv("ZAN_CHANGE_AFTER");
  return after != nullptr && std::strcmp(after, "1") == 0;
}

template <typename Fn, typename Buf>
ssize_t Around(const char* name, int fd, Buf buf, size_t len, off_t offset) {
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  const bool due = Due(fd, len, offset);
  if (due && !After()) Change();
  const ssize_t n = real(fd, buf, len, offset);
  if (due && After()) Change();
  return n;
}

using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);

}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t len, off_t offset) {
  return Around<PreadFn>("pread", fd, buf, len, offset);
}
extern "C" ssize_t pread64(int fd, void* buf, size_t len, off_t offset) {
  return Around<PreadFn>("pread64", fd, buf, len, offset);
}
extern "C" ssize_t pwrite(int fd, const void* buf, size_t len, off_t offset) {
  return Around<PwriteFn>("pwrite", fd, buf, len, offset);
}
extern "C" ssize_t pwrite64(int fd, const void* buf, size_t len, off_t offset) {
  return Around<PwriteFn>("pwrite64", fd, buf, len, offset);
}
