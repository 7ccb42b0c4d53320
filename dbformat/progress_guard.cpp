#include "progress_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dbformat {

bool BatchGuard::BeforeWrite(uint64_t offset, uint64_t len, const uint8_t* original,
                             std::string* why) {
  if (len > record_->identity().batch_max || offset < last_offset_ + last_length_ ||
      offset + len > end_) {
    *why = "a write outside the protected range";
    return false;
  }
  ProgressSlot next;
  next.mode = mode_;
  next.done = offset;
  next.limit = limit_;
  next.batch_offset = offset;
  next.batch_length = len;
  // The previous batch starts on its way to the disk while the originals of
  // this one go to the record; it must be durable before the record's new
  // position (past it) is.
  if (last_length_ > 0) {
    sync_file_range(fd_, static_cast<off_t>(last_offset_), static_cast<off_t>(last_length_),
                    SYNC_FILE_RANGE_WRITE);
  }
  auto file_durable = [this](std::string* reason) {
    if (fdatasync(fd_) == 0) return true;
    *reason = std::string("cannot sync the file: ") + std::strerror(errno);
    return false;
  };
  std::string record_why;
  bool file_failed = false;
  const bool advanced = record_->Advance(next, original, &record_why, [&](std::string* reason) {
    file_failed = !file_durable(reason);
    return !file_failed;
  });
  if (!advanced) {
    *why = file_failed ? record_why : "progress record " + record_->path() + ": " + record_why;
    return false;
  }
  last_offset_ = offset;
  last_length_ = len;
  return true;
}

bool BatchGuard::Finish(std::string* why) {
  if (fdatasync(fd_) != 0) {
    *why = std::string("cannot sync the file: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace dbformat
