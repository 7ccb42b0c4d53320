// Protects the writes of an in-place conversion with a progress record:
// before a write reaches bytes not yet protected, the file's earlier writes
// are made durable and the original bytes of the next batch (from the write
// on, up to the batch size) are copied into the record and made durable.
// So at any moment the record names a position before which every byte is
// final and holds the original bytes of everything written since; bytes
// past that batch are untouched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "progress_file.h"

namespace dbformat {

class BatchGuard {
 public:
  // Guards the writes to `fd` recorded in `record`. Slots written carry
  // `mode` and `limit`; no batch reaches past `end`.
  BatchGuard(ProgressFile* record, int fd, uint8_t mode, uint64_t limit, uint64_t end)
      : record_(record), fd_(fd), mode_(mode), limit_(limit), end_(end) {}

  // Called, in file order, before bytes [offset, offset + len) are written.
  // False with the reason in *why when the batch could not be protected;
  // the write must then not happen.
  bool BeforeWrite(uint64_t offset, uint64_t len, std::string* why);

  // After the last write: makes the file's writes durable.
  bool Finish(std::string* why);

 private:
  ProgressFile* record_;
  int fd_;
  uint8_t mode_;
  uint64_t limit_;
  uint64_t end_;
  uint64_t begin_ = 0;  // the protected batch: [begin_, end_of_batch_)
  uint64_t end_of_batch_ = 0;
  std::vector<uint8_t> original_;
};

}  // namespace dbformat
