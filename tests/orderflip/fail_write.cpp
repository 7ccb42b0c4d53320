// Loaded into a program under test with LD_PRELOAD: the storage under one
// file fails from a chosen byte on. A pwrite to the file named by
// ZAN_FAIL_PATH that starts at or past byte ZAN_FAIL_AT fails with errno
// ZAN_FAIL_ERRNO (default EIO); one that starts before it writes the bytes
// before it and reports that short count, as a device that fills up does.
// With ZAN_FAIL_LEN set, only writes of at most that many bytes are subject
// to the failure (to single out writes of single blocks). With ZAN_FAIL_READ_AT
// set, reads of the file fail the same way from that byte on (a pread that
// starts before it reads up to it). Every other call goes through unchanged.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fd_path.h"

namespace {

using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);

bool IsTarget(int fd) { return zan_test::FdOpensPath(fd, std::getenv("ZAN_FAIL_PATH")); }

// For a call of `len` bytes at `offset` on storage that fails from byte
// `at` (a decimal string) on: false when the call fails; otherwise the
// bytes that go through in *room.
bool Within(const char* at, off_t offset, size_t len, size_t* room) {
  const off_t limit = static_cast<off_t>(std::strtoll(at, nullptr, 10));
  if (offset >= limit) return false;
  const size_t left = static_cast<size_t>(limit - offset);
  *room = len < left ? len : left;
  return true;
}

ssize_t Interposed(int fd, const void* buf, size_t len, off_t offset) {
  static PwriteFn real = reinterpret_cast<PwriteFn>(dlsym(RTLD_NEXT, "pwrite"));
  const char* at = std::getenv("ZAN_FAIL_AT");
  const char* only = std::getenv("ZAN_FAIL_LEN");
  if (at == nullptr || !IsTarget(fd) ||
      (only != nullptr && len > std::strtoull(only, nullptr, 10))) {
    return real(fd, buf, len, offset);
  }
  size_t room;
  if (!Within(at, offset, len, &room)) {
    const char* e = std::getenv("ZAN_FAIL_ERRNO");
    errno = e != nullptr ? std::atoi(e) : EIO;
    return -1;
  }
  return real(fd, buf, room, offset);
}

ssize_t InterposedRead(int fd, void* buf, size_t len, off_t offset) {
  static PreadFn real = reinterpret_cast<PreadFn>(dlsym(RTLD_NEXT, "pread"));
  const char* at = std::getenv("ZAN_FAIL_READ_AT");
  if (at == nullptr || !IsTarget(fd)) return real(fd, buf, len, offset);
  size_t room;
  if (!Within(at, offset, len, &room)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, room, offset);
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t len, off_t offset) {
  return InterposedRead(fd, buf, len, offset);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t len, off_t offset) {
  return InterposedRead(fd, buf, len, offset);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t len, off_t offset) {
  return Interposed(fd, buf, len, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t len, off_t offset) {
  return Interposed(fd, buf, len, offset);
}
