/*
 * Derives a lock file's path from a file name, and creates, recognizes and removes that file. The
 * file's existence is the lock; its content only tells whose it is. Removal does not look at the
 * content, so it is for a caller that holds the lock.
 */
#include "lockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_io.h"

namespace {
const char kLockContent[] = "\tblockseal";
}  // namespace

std::string lock_path_for(const std::string& name) {
  static const std::string kUpper = "QUARN.DAT";
  static const std::string kLower = "quarn.dat";
  if (name.size() <= 8) return std::string();
  // At least 9 characters here, so the subtraction cannot wrap. "d/QUARN.DAT" gives "d/quarn.lck";
  // mixed case gives an empty string.
  std::string tail = name.substr(name.size() - kUpper.size());
  if (tail != kUpper && tail != kLower) return std::string();
  return name.substr(0, name.size() - kUpper.size()) + "quarn.lck";
}

bool lock_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool lock_is_ours(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Two bytes more than the 10 expected, so a longer file yields a larger count and is rejected.
  char content[sizeof kLockContent + 1];
  const size_t got = read_next(fd, content, sizeof content);
  close(fd);
  return got == sizeof kLockContent - 1 && std::memcmp(content, kLockContent, got) == 0;
}

lock_result take_lock(const std::string& path) {
  // O_EXCL makes the existence test and the creation one step, so two processes cannot both
  // succeed.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? LOCK_HELD : LOCK_CREATE_FAILED;
  size_t len = sizeof(kLockContent) - 1;
  ssize_t n;
  do {
    n = write(fd, kLockContent, len);
  } while (n < 0 && errno == EINTR);
  int closed = close(fd);
  if (n != static_cast<ssize_t>(len) || closed != 0) return LOCK_WRITE_FAILED;
  return LOCK_TAKEN;
}

void release_lock(const std::string& path) {
  if (!path.empty()) unlink(path.c_str());
}
