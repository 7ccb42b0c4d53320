// The guard's writes of the converted file towards the disk, in a file of
// their own: the benchmarks' reference builds replace the rest of the guard
// (bench/unguarded) and keep these.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "progress_guard.h"

namespace dbformat {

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
