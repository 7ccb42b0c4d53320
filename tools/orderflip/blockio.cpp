#include "blockio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    r->chunk_len = 0;
    while (r->chunk_len < r->capacity) {
      ssize_t got = ::pread(r->fd, r->chunk + r->chunk_len, r->capacity - r->chunk_len,
                            r->chunk_at + static_cast<off_t>(r->chunk_len));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) break;
      r->chunk_len += static_cast<size_t>(got);
    }
    if (r->chunk_len < n) {
      errno = 0;
      return false;
    }
  }
  std::memcpy(out, r->chunk + (r->pos - r->chunk_at), n);
  r->pos += static_cast<off_t>(n);
  return true;
}

void seq_skip(SeqReader* r, size_t n) { r->pos += static_cast<off_t>(n); }

bool seq_flush(SeqWriter* w) {
  size_t done = 0;
  while (done < w->pending_len) {
    ssize_t put = ::pwrite(w->fd, w->pending + done, w->pending_len - done,
                           w->pending_at + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(put);
  }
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
