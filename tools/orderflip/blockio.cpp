/*
 * Keeps a file position apart from a memory buffer for each handle, so a skip costs no system call
 * and its effect shows only at the next read or write. A reader refills its chunk when a request
 * is not wholly inside it; a writer gathers adjacent blocks beside the bytes they replace and
 * flushes on a gap or a full buffer. Errors of gathered writes therefore surface in a later write,
 * flush or close.
 */
#include "blockio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file_io.h"

namespace {

// Opens `path` for reading and writing with a buffer of `capacity` bytes.
bool OpenHandle(const char* path, size_t capacity, int* fd, unsigned char** buffer,
                size_t* buffer_capacity) {
  *buffer = static_cast<unsigned char*>(std::malloc(capacity));
  if (*buffer == nullptr) {
    errno = ENOMEM;
    return false;
  }
  *buffer_capacity = capacity;
  *fd = ::open(path, O_RDWR);
  // On failure the buffer stays with the handle, and seq_close frees it.
  return *fd >= 0;
}

}  // namespace

bool seq_open(SeqReader* r, const char* path, size_t capacity) {
  *r = SeqReader{};
  return OpenHandle(path, capacity, &r->fd, &r->chunk, &r->capacity);
}

bool seq_open(SeqWriter* w, const char* path, size_t capacity, size_t unit) {
  *w = SeqWriter{};
  w->unit = unit;
  w->original = static_cast<unsigned char*>(std::malloc(capacity));
  if (w->original == nullptr) {
    errno = ENOMEM;
    return false;
  }
  return OpenHandle(path, capacity, &w->fd, &w->pending, &w->capacity);
}

bool seq_read(SeqReader* r, unsigned char* out, size_t n) {
  const bool inside =
      r->pos >= r->chunk_at && static_cast<size_t>(r->pos - r->chunk_at) + n <= r->chunk_len;
  // The new chunk starts at pos itself: with chunk_at 0, chunk_len 65536, pos 61440 and n 8192,
  // the end 69632 is outside, so reading restarts at 61440.
  if (!inside) {
    r->chunk_at = r->pos;
    r->chunk_len = read_at(r->fd, r->chunk, r->capacity, r->chunk_at);
    // A short chunk is fine as long as it holds this block; errno tells
    // end of file (0) from an error.
    if (r->chunk_len < n) return false;
  }
  std::memcpy(out, r->chunk + (r->pos - r->chunk_at), n);
  r->pos += static_cast<off_t>(n);
  return true;
}

void seq_skip(SeqReader* r, size_t n) { r->pos += static_cast<off_t>(n); }

bool seq_flush(SeqWriter* w) {
  const size_t put = write_at(w->fd, w->pending, w->pending_len, w->pending_at);
  if (put == w->pending_len) {
    w->pending_len = 0;
    return true;
  }
  const int err = errno;
  // With unit 4096 and put 6000, partial is 1904 and start 4096: the first block stays written,
  // and 1904 old bytes go back over the second.
  const size_t partial = put % w->unit;
  const size_t start = put - partial;
  if (partial > 0) write_at(w->fd, w->original + start, partial, w->pending_at + start);
  w->failed_at = w->pending_at + static_cast<off_t>(start);
  w->pending_len = 0;
  errno = err;
  return false;
}

bool seq_write(SeqWriter* w, const unsigned char* data, const unsigned char* old, size_t n) {
  if (w->pending_len > 0 && (w->pending_at + static_cast<off_t>(w->pending_len) != w->pos ||
                             w->pending_len + n > w->capacity)) {
    // On failure the new block is not queued and pos stays put.
    if (!seq_flush(w)) return false;
  }
  if (w->pending_len == 0) w->pending_at = w->pos;
  std::memcpy(w->pending + w->pending_len, data, n);
  std::memcpy(w->original + w->pending_len, old, n);
  w->pending_len += n;
  w->pos += static_cast<off_t>(n);
  return true;
}

void seq_skip(SeqWriter* w, size_t n) { w->pos += static_cast<off_t>(n); }

bool seq_close(SeqReader* r) {
  bool ok = r->fd < 0 || ::close(r->fd) == 0;
  std::free(r->chunk);
  *r = SeqReader{};
  return ok;
}

bool seq_close(SeqWriter* w) {
  bool ok = w->fd < 0 || seq_flush(w);
  if (w->fd >= 0 && ::close(w->fd) != 0) ok = false;
  std::free(w->pending);
  std::free(w->original);
  *w = SeqWriter{};
  return ok;
}
