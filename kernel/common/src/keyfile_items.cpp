#include "keyfile_items.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "file_io.h"
#include "keyfile_internal.h"

keyfile_bytes::~keyfile_bytes() {
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
}

namespace {

// First buffer for a keyfile whose size the system does not tell (a pipe,
// say); it grows from there.
constexpr size_t kFirstGuess = 4096;

}  // namespace

int keyfile_bytes::load(const char* path, keyfile_error* error) {
  const int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return 0;
  // The buffer starts at the size the file claims, plus one byte that
  // tells a file grown since (or one past the bound) from a complete read.
  // Growing moves the bytes read so far and wipes the old buffer, so no
  // copy of the keyfile is left behind in freed memory.
  struct stat st {};
  size_t capacity = kFirstGuess;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    capacity = static_cast<size_t>(std::min<off_t>(st.st_size, KEYFILE_MAX_SIZE)) + 1;
  bytes_.assign(capacity, 0);
  size_t got = 0;
  int err = 0;
  for (;;) {
    got += read_next(fd, bytes_.data() + got, bytes_.size() - got);
    err = errno;
    if (got < bytes_.size() || got > KEYFILE_MAX_SIZE) break;
    std::vector<unsigned char> larger(std::min<size_t>(2 * got, KEYFILE_MAX_SIZE + 1), 0);
    std::memcpy(larger.data(), bytes_.data(), got);
    explicit_bzero(bytes_.data(), bytes_.size());
    bytes_.swap(larger);
  }
  ::close(fd);
  if (got > KEYFILE_MAX_SIZE || err != 0) {
    explicit_bzero(bytes_.data(), bytes_.size());
    bytes_.clear();
    keyfile_set_error(error, true, "Error reading keyfile item:  %s\n",
                      std::strerror(got > KEYFILE_MAX_SIZE ? EFBIG : err));
    return -1;
  }
  bytes_.resize(got);
  return 1;
}

int keyfile_items::get_item(unsigned char* buf, int capacity) {
  if (capacity > 0) buf[0] = '\0';
  if (error_.fatal) return 0;
  uint16_t len = 0;
  if (!reader_.U16(&len) || len == 0) return 0;
  if (len > capacity) {
    keyfile_set_error(&error_, true, "Illegal keyfile item length: %d\n", len);
    return 0;
  }
  const uint8_t* data = nullptr;
  if (!reader_.Take(len, &data)) {
    keyfile_set_error(&error_, true, "Error reading keyfile item:  %s\n", "unexpected end of file");
    return 0;
  }
  std::memcpy(buf, data, len);
  if (len < capacity) buf[len] = '\0';
  return len;
}
