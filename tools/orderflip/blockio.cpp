#include "blockio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file_io.h"

namespace {

bool OpenFd(int* fd, const char* path) {
  *fd = ::open(path, O_RDWR);
  return *fd >= 0;
}

}  // namespace

bool seq_open(SeqReader* r, const char* path, size_t capacity) {
  *r = SeqReader{};
  r->chunk = static_cast<unsigned char*>(std::malloc(capacity));
  if (r->chunk == nullptr) {
    errno = ENOMEM;
    return false;
  }
  r->capacity = capacity;
  return OpenFd(&r->fd, path);
}

bool seq_open(SeqWriter* w, const char* path, size_t capacity) {
  *w = SeqWriter{};
  w->pending = static_cast<unsigned char*>(std::malloc(capacity));
  if (w->pending == nullptr) {
    errno = ENOMEM;
    return false;
  }
  w->capacity = capacity;
  return OpenFd(&w->fd, path);
}

bool seq_read(SeqReader* r, unsigned char* out, size_t n) {
  const bool inside =
      r->pos >= r->chunk_at && static_cast<size_t>(r->pos - r->chunk_at) + n <= r->chunk_len;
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
  if (write_at(w->fd, w->pending, w->pending_len, w->pending_at) < w->pending_len) return false;
  w->pending_len = 0;
  return true;
}

bool seq_write(SeqWriter* w, const unsigned char* data, size_t n) {
  if (w->pending_len > 0 && (w->pending_at + static_cast<off_t>(w->pending_len) != w->pos ||
                             w->pending_len + n > w->capacity)) {
    if (!seq_flush(w)) return false;
  }
  if (w->pending_len == 0) w->pending_at = w->pos;
  std::memcpy(w->pending + w->pending_len, data, n);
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
  *w = SeqWriter{};
  return ok;
}
