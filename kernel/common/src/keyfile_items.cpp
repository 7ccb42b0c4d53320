#include "keyfile_items.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_io.h"
#include "keyfile_internal.h"

keyfile_bytes::~keyfile_bytes() {
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
}

int keyfile_bytes::load(const char* path, keyfile_error* error) {
  const int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return 0;
  // One byte more than the bound tells a file that is too large.
  bytes_.assign(KEYFILE_MAX_SIZE + 1, 0);
  const size_t got = read_next(fd, bytes_.data(), bytes_.size());
  const int err = errno;
  ::close(fd);
  if (got > KEYFILE_MAX_SIZE || (got < bytes_.size() && err != 0)) {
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
