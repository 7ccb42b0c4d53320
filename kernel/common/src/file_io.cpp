#include "file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The one retry loop: `step` moves at most `len - done` bytes at `done` and
// returns what the system call returned.
template <typename Step>
size_t transfer(size_t len, int end_errno, Step step) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done;
    }
    if (n == 0) {
      errno = end_errno;
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

size_t read_at(int fd, void* buf, size_t len, off_t offset) {
  char* p = static_cast<char*>(buf);
  return transfer(len, 0, [&](size_t done) {
    return ::pread(fd, p + done, len - done, offset + static_cast<off_t>(done));
  });
}

size_t write_at(int fd, const void* buf, size_t len, off_t offset) {
  const char* p = static_cast<const char*>(buf);
  return transfer(len, EIO, [&](size_t done) {
    return ::pwrite(fd, p + done, len - done, offset + static_cast<off_t>(done));
  });
}

size_t read_next(int fd, void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  return transfer(len, 0, [&](size_t done) { return ::read(fd, p + done, len - done); });
}

const char* transfer_error_text(int err) {
  return err == 0 ? "Unexpected end of file" : std::strerror(err);
}
