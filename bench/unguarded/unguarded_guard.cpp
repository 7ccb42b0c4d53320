// The progress guard of the benchmarks' reference builds of blockseal and
// orderflip, linked in place of the real one's protection of the writes:
// nothing is written to the record or synced before a write. Each write is
// still started towards the disk as soon as it is made and the file synced
// at the end, by the real guard's own code (progress_guard_file.cpp). The
// programs are otherwise the same, down to the sector prints they compute,
// so a benchmark that runs both shows what the record's writes and syncs
// cost. A run of these builds is not crash-safe; they are never installed.
#include "progress_guard.h"

namespace dbformat {

bool BatchGuard::BeforeWrite(uint64_t, uint64_t, const GuardedWrite&, std::string*) { return true; }

bool BatchGuard::BeforeWrites(const PlannedWrite*, size_t, std::string*) { return true; }

BatchGuard::Ahead BatchGuard::BeforeWritesAhead(const PlannedWrite*, size_t, std::string*) {
  return Ahead::kProtected;
}

bool BatchGuard::BeforeWriteBehind(uint64_t, uint64_t, const uint8_t*, uint64_t, std::string*) {
  return true;
}

}  // namespace dbformat
