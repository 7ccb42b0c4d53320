#include "progress_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dbformat {

bool BatchGuard::Fits(uint64_t offset, uint64_t len, std::string* why) const {
  if (len > record_->identity().batch_max || offset < last_offset_ + last_length_ ||
      offset + len > end_) {
    *why = "a write outside the protected range";
    return false;
  }
  return true;
}

ProgressSlot BatchGuard::SlotFor(uint64_t offset, uint64_t len) const {
  ProgressSlot next;
  next.mode = mode_;
  next.done = offset;
  next.limit = limit_;
  next.batch_offset = offset;
  next.batch_length = len;
  return next;
}

bool BatchGuard::Stage(uint64_t offset, uint64_t len, const uint8_t* original, std::string* why) {
  staged_ = false;
  staged_failed_ = true;
  if (!Fits(offset, len, why)) {
    staged_why_ = *why;
    return false;
  }
  std::string record_why;
  if (!record_->Stage(SlotFor(offset, len), original, &record_why)) {
    *why = staged_why_ = "progress record " + record_->path() + ": " + record_why;
    return false;
  }
  staged_ = true;
  staged_failed_ = false;
  staged_offset_ = offset;
  staged_length_ = len;
  return true;
}

bool BatchGuard::BeforeWrite(uint64_t offset, uint64_t len, const uint8_t* original,
                             std::string* why) {
  if (staged_failed_) {
    *why = staged_why_;
    return false;
  }
  if (!Fits(offset, len, why)) return false;
  const bool staged = staged_ && staged_offset_ == offset && staged_length_ == len;
  staged_ = false;
  if (!staged) {
    std::string record_why;
    if (!record_->Stage(SlotFor(offset, len), original, &record_why)) {
      *why = "progress record " + record_->path() + ": " + record_why;
      return false;
    }
  }
  // The previous batch must be durable before the record's new position
  // (past it) is; the originals of this one head for the disk meanwhile.
  if (fdatasync(fd_) != 0) {
    *why = std::string("cannot sync the file: ") + std::strerror(errno);
    return false;
  }
  std::string record_why;
  if (!record_->Commit(&record_why)) {
    *why = "progress record " + record_->path() + ": " + record_why;
    return false;
  }
  last_offset_ = offset;
  last_length_ = len;
  return true;
}

bool BatchGuard::BeforeWriteBehind(uint64_t offset, uint64_t len, const uint8_t* original,
                                   uint64_t done, std::string* why) {
  if (len > record_->identity().batch_max || offset + len > end_ ||
      done < last_offset_ + last_length_ || staged_) {
    *why = "a write outside the protected range";
    return false;
  }
  ProgressSlot next = SlotFor(offset, len);
  next.done = done;
  std::string record_why;
  if (!record_->Stage(next, original, &record_why)) {
    *why = "progress record " + record_->path() + ": " + record_why;
    return false;
  }
  if (fdatasync(fd_) != 0) {
    *why = std::string("cannot sync the file: ") + std::strerror(errno);
    return false;
  }
  if (!record_->Commit(&record_why)) {
    *why = "progress record " + record_->path() + ": " + record_why;
    return false;
  }
  last_offset_ = done;
  last_length_ = 0;
  return true;
}

void BatchGuard::AfterWrite(uint64_t offset, uint64_t len) {
  sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

bool BatchGuard::Finish(std::string* why) {
  if (fdatasync(fd_) != 0) {
    *why = std::string("cannot sync the file: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace dbformat
