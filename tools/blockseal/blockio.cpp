/*
 * Loops over pread or pwrite until the buffer is done, so callers need only compare the count
 * returned with the length asked for.
 */
#include "blockio.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

size_t read_at(int fd, void* buf, size_t len, off_t offset) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, static_cast<char*>(buf) + done, len - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done;
    }
    if (n == 0) {
      // pread leaves errno untouched at end of file; a stale error would mislead callers.
      errno = 0;
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t write_at(int fd, const void* buf, size_t len, off_t offset) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(fd, static_cast<const char*>(buf) + done, len - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done;
    }
    if (n == 0) {
      // Zero progress sets no errno, and retrying could loop forever.
      errno = EIO;
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

const char* transfer_error_text(int err) {
  return err == 0 ? "Unexpected end of file" : std::strerror(err);
}
