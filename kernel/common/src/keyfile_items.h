// The item format of keyfiles: a sequence of items, each a 2-byte
// little-endian length followed by that many data bytes. The whole keyfile
// is read into memory once (it is small; a size bound keeps a wrong file
// from being read whole) and items are taken from the bytes in memory.
#ifndef ZAN_KERNEL_COMMON_KEYFILE_ITEMS_H_
#define ZAN_KERNEL_COMMON_KEYFILE_ITEMS_H_

#include <cstddef>
#include <vector>

#include "byte_reader.h"
#include "keyfile.h"

// Largest keyfile read. Real keyfiles hold a few records of a few hundred
// bytes; anything near this bound is not a keyfile.
#define KEYFILE_MAX_SIZE (1 << 20)

// The bytes of a keyfile, wiped when they go.
class keyfile_bytes {
 public:
  keyfile_bytes() = default;
  ~keyfile_bytes();
  keyfile_bytes(const keyfile_bytes&) = delete;
  keyfile_bytes& operator=(const keyfile_bytes&) = delete;

  // Reads the file at `path`. Returns 1; 0 when it cannot be opened (errno
  // set, error untouched); -1 when it cannot be read or is larger than
  // KEYFILE_MAX_SIZE (error set, fatal).
  int load(const char* path, keyfile_error* error);

  const unsigned char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

// Items taken one after another from the keyfile's bytes.
class keyfile_items {
 public:
  keyfile_items(const unsigned char* data, size_t size) : reader_(data, size) {}

  // Reads the next item into `buf` of `capacity` bytes. Sets buf[0] to NUL
  // first; when the item is shorter than the capacity a NUL follows it.
  // Returns the item's length (1 .. 65535), or 0 when there is no further
  // item (end of the bytes, fewer than two length bytes, or a zero length).
  // A malformed item (longer than `capacity`, or fewer data bytes than its
  // length announces) returns 0 and sets error(), fatal; every later call
  // then returns 0 as well.
  int get_item(unsigned char* buf, int capacity);

  bool failed() const { return error_.fatal; }
  const keyfile_error& error() const { return error_; }

 private:
  dbformat::ByteReader reader_;
  keyfile_error error_;
};

#endif  // ZAN_KERNEL_COMMON_KEYFILE_ITEMS_H_
