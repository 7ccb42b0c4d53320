// The progress guard of the benchmarks' reference builds of blockseal and
// orderflip, linked in place of the real one: each write is started
// towards the disk as soon as it is made and the file is synced at the
// end, as with the real guard, but nothing is written to the record or
// synced before a write. The programs are otherwise the same, down to the
// sector prints they compute, so a benchmark that runs both shows what the
// record's writes and syncs cost. A run of these builds is not crash-safe;
// they are never installed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "progress_guard.h"

namespace dbformat {

bool BatchGuard::Stage(uint64_t, uint64_t, const GuardedWrite&, std::string*) { return true; }

bool BatchGuard::BeforeWrite(uint64_t, uint64_t, const GuardedWrite&, std::string*) { return true; }

bool BatchGuard::BeforeWrites(const PlannedWrite*, size_t, std::string*) { return true; }

bool BatchGuard::BeforeWriteBehind(uint64_t, uint64_t, const uint8_t*, uint64_t, std::string*) {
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
