// Protects the writes of an in-place conversion with a progress record.
// Each write is one batch: before it, the file's earlier writes are made
// durable, and the bytes the write replaces (which the caller still holds,
// as it read them) are copied into the record and made durable with the
// batch's position. So at any moment the record names a position before
// which every byte is final and holds the original bytes of everything
// written since; bytes past that batch are untouched.
#pragma once

#include <cstdint>
#include <string>

#include "progress_file.h"

namespace dbformat {

class BatchGuard {
 public:
  // Guards the writes to `fd` recorded in `record`. Slots written carry
  // `mode` and `limit`; no batch reaches past `end`.
  BatchGuard(ProgressFile* record, int fd, uint8_t mode, uint64_t limit, uint64_t end)
      : record_(record), fd_(fd), mode_(mode), limit_(limit), end_(end) {}

  // Called, in file order, before bytes [offset, offset + len) are written
  // over `original` (the `len` bytes they hold now). False with the reason
  // in *why when the batch could not be protected; the write must then not
  // happen.
  bool BeforeWrite(uint64_t offset, uint64_t len, const uint8_t* original, std::string* why);

  // Optional, for a caller with the next write ready while the previous
  // one is still going on: once BeforeWrite of the previous write has
  // returned, saves the originals of [offset, offset + len) in the record
  // without making them its state, so that BeforeWrite of that write only
  // has the syncs left to do. False with the reason in *why (BeforeWrite
  // then fails too).
  bool Stage(uint64_t offset, uint64_t len, const uint8_t* original, std::string* why);

  // For a write behind the batches written so far (a unit the conversion
  // reaches only through another one): every earlier write is made durable
  // and [offset, offset + len) becomes a batch of its own, with the
  // position at `done` (at or past every batch written before; the next
  // batch starts there at the earliest). No Stage may be pending.
  bool BeforeWriteBehind(uint64_t offset, uint64_t len, const uint8_t* original, uint64_t done,
                         std::string* why);

  // After [offset, offset + len) was written: starts it towards the disk,
  // so that the sync before the next batch has less left to wait for.
  void AfterWrite(uint64_t offset, uint64_t len);

  // After the last write: makes the file's writes durable.
  bool Finish(std::string* why);

 private:
  bool Fits(uint64_t offset, uint64_t len, std::string* why) const;
  ProgressSlot SlotFor(uint64_t offset, uint64_t len) const;

  ProgressFile* record_;
  int fd_;
  uint8_t mode_;
  uint64_t limit_;
  uint64_t end_;
  // The batch written last, not yet known to be durable.
  uint64_t last_offset_ = 0;
  uint64_t last_length_ = 0;
  // The batch Stage saved: [staged_offset_, + staged_length_); a failed
  // Stage leaves staged_failed_ set.
  bool staged_ = false;
  bool staged_failed_ = false;
  uint64_t staged_offset_ = 0;
  uint64_t staged_length_ = 0;
  std::string staged_why_;
};

}  // namespace dbformat
