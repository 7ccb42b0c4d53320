// Taking back the writes a progress record guarded with sector prints
// (print_notes.h): after a crash, each sector those writes covered holds its
// bytes from before or from after its write, in any mix within a unit. The
// bytes from before are worked out again from whichever a sector holds,
// through the plain text both states share.
#ifndef ZAN_DBFORMAT_PRINT_RESTORE_H_
#define ZAN_DBFORMAT_PRINT_RESTORE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "key_sample.h"
#include "progress_file.h"

namespace dbformat {

// One state of the units: encrypted in CBC chains as `range` says (its
// from and to aside), or not encrypted when its chain is 0.
using UnitState = KeyedRange;

// Rebuilds the `unit_size` bytes at `unit` (the file's bytes at `offset`,
// a unit holding whole chains of both states), whose sector i holds the
// state before a write when before_sector[i] and the state after it
// otherwise, into the state before throughout. False when a state's chain
// is not a power of two of at least 16 bytes that divides the unit, or the
// cipher refuses its key.
bool RebuildBefore(uint8_t* unit, size_t unit_size, uint64_t offset, const bool* before_sector,
                   const UnitState& before, const UnitState& after);

// Puts the state before back in every unit of [done, prints_end) of the
// current state of `record` (for the file open as `fd`), from the prints in
// its notes, and makes the file durable. Units whose sectors all hold the
// state before are not written. False with the reason in *why: a sector
// that shows neither of its prints (the file was changed otherwise, or is
// damaged) stops it before anything is written to that unit.
bool RestoreBeforePrints(int fd, const ProgressFile& record, const UnitState& before,
                         const UnitState& after, std::string* why);

// Reads only: where the units that the writes guarded by prints left
// wholly in the state after them end, counting from `done` of the current
// state of `record` and stopping at the first unit that is not (`done`
// when there is none, or on any failure).
uint64_t PrintedAfterUpTo(int fd, const ProgressFile& record);

}  // namespace dbformat

#endif  // ZAN_DBFORMAT_PRINT_RESTORE_H_
