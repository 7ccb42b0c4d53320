// For libraries preloaded into a program under test: whether a descriptor
// is open on the file a test named, found through /proc/self/fd.
#ifndef ZAN_TESTS_SUPPORT_FD_PATH_H_
#define ZAN_TESTS_SUPPORT_FD_PATH_H_

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace zan_test {

inline bool FdOpensPath(int fd, const char* path) {
  if (path == nullptr) return false;
  char link[64];
  char target[PATH_MAX];
  if (std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd) <= 0) return false;
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::strcmp(target, path) == 0;
}

}  // namespace zan_test

#endif  // ZAN_TESTS_SUPPORT_FD_PATH_H_
