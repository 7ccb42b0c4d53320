/*
 * Moves whole buffers to and from a descriptor. The read and write functions hand transfer a
 * lambda around their system call, and it repeats that call from the bytes already done until the
 * length is reached, an error comes or a call moves nothing. A short count leaves its reason in
 * errno, which transfer_error_text puts into words.
 */
#include "file_io.h"

#include <sys/stat.h>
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
  size_t within = len;
  struct stat st;
  if (len > 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size < offset + static_cast<off_t>(len)) {
    // With 100 bytes in the file, a 16-byte write at 90 is cut to 10 bytes, and one at 100 or
    // beyond to 0.
    within = st.st_size > offset ? static_cast<size_t>(st.st_size - offset) : 0;
  }
  const size_t done = transfer(within, EIO, [&](size_t at) {
    return ::pwrite(fd, p + at, within - at, offset + static_cast<off_t>(at));
  });
  // Set only when the shortened write went through, so a failed pwrite keeps its own error code.
  if (done == within && within < len) errno = kFileCutShort;
  return done;
}

bool same_file(int fd, const char* path) {
  struct stat open_file;
  struct stat at_path;
  return ::fstat(fd, &open_file) == 0 && ::stat(path, &at_path) == 0 &&
         open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

size_t read_next(int fd, void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  return transfer(len, 0, [&](size_t done) { return ::read(fd, p + done, len - done); });
}

const char* transfer_error_text(int err) {
  if (err == 0) return "Unexpected end of file";
  if (err == kFileCutShort) return "File was cut short during the run";
  return std::strerror(err);
}
