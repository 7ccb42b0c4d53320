#include "progress_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "file_io.h"

namespace dbformat {

bool BatchGuard::BeforeWrite(uint64_t offset, uint64_t len, std::string* why) {
  if (offset >= begin_ && offset + len <= end_of_batch_) {
    // What this batch has written so far starts on its way to the disk
    // now, so that the sync at the batch's end has less left to wait for.
    if (offset > begin_) {
      sync_file_range(fd_, static_cast<off_t>(begin_), static_cast<off_t>(offset - begin_),
                      SYNC_FILE_RANGE_WRITE);
    }
    return true;
  }
  const uint64_t batch_max = record_->identity().batch_max;
  if (len > batch_max || offset + len > end_) {
    *why = "a write outside the protected range";
    return false;
  }
  // Everything written so far becomes final before the record says so.
  if (fdatasync(fd_) != 0) {
    *why = std::string("cannot sync the file: ") + std::strerror(errno);
    return false;
  }
  const uint64_t length = std::min(batch_max, end_ - offset);
  original_.resize(length);
  const size_t got = read_at(fd_, original_.data(), length, static_cast<off_t>(offset));
  if (got < length && errno != 0) {
    *why = std::string("cannot read the batch to protect: ") + transfer_error_text(errno);
    return false;
  }
  // A file cut short since the batch was planned: only what it still holds
  // can be written back (the write itself reports the rest).
  const uint64_t held = got;
  ProgressSlot next;
  next.mode = mode_;
  next.done = offset;
  next.limit = limit_;
  next.batch_offset = offset;
  next.batch_length = held;
  std::string record_why;
  if (!record_->Advance(next, original_.data(), &record_why)) {
    *why = "progress record " + record_->path() + ": " + record_why;
    return false;
  }
  begin_ = offset;
  end_of_batch_ = offset + length;  // writes past `held` fail anyway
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
