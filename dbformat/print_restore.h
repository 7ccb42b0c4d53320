// Taking back the writes a progress record guarded with sector prints
// (print_notes.h): after a crash, each sector those writes covered holds its
// bytes from before or from after its write, in any mix within a unit. The
// bytes from before are worked out again from whichever a sector holds,
// through the plain text both states share.
#ifndef ZAN_DBFORMAT_PRINT_RESTORE_H_
#define ZAN_DBFORMAT_PRINT_RESTORE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "key_sample.h"
#include "print_notes.h"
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

// The length of an entry of the caller's own at the start of `len` bytes
// of a record's notes that also hold prints (0 when there is none): see
// BatchGuard::SetCallerEntries. Without it, the rest of a chunk of notes
// after such an entry is passed over.
using CallerEntryLength = std::function<size_t(const uint8_t* data, size_t len)>;

// Hands `visit` each print chunk of the current state of `record` whose
// write reaches past its `done`, in the order of the notes. A damaged chunk
// stops it with the reason in *why, as does `visit` returning false.
using PrintChunkVisitor = std::function<bool(const PrintChunk& chunk, std::string* why)>;
bool VisitPrintChunks(const ProgressFile& record, const PrintChunkVisitor& visit, std::string* why,
                      const CallerEntryLength& caller = nullptr);

// Hands `visit` each unit of [done, prints_end) that the record's prints
// cover, in the order of the notes: the chunk of its write, its offset,
// its bytes as the file holds them (read from `fd`), and which of its
// sectors hold the state before. A sector that shows neither print, a
// damaged chunk or a failed read stops it with the reason in *why, as does
// `visit` returning false.
using PrintedUnitVisitor = std::function<bool(const PrintChunk& chunk, uint64_t at, uint8_t* unit,
                                              const bool* before_sector, std::string* why)>;
bool VisitPrintedUnits(int fd, const ProgressFile& record, const PrintedUnitVisitor& visit,
                       std::string* why, const CallerEntryLength& caller = nullptr);

// Puts the state before back in every unit of [done, prints_end) of the
// current state of `record` (for the file open as `fd`), from the prints in
// its notes, and makes the file durable. Units whose sectors all hold the
// state before are not written. False with the reason in *why: a sector
// that shows neither of its prints (the file was changed otherwise, or is
// damaged) stops it before anything is written to that unit.
bool RestoreBeforePrints(int fd, const ProgressFile& record, const UnitState& before,
                         const UnitState& after, std::string* why);

// Reads only: where the units that the writes guarded by prints left
// wholly in the state after them end (a sector a write did not change
// counts), counting from `done` of the current state of `record` and
// stopping at the first unit that is not (`done` when there is none, or on
// any failure).
uint64_t PrintedAfterUpTo(int fd, const ProgressFile& record,
                          const CallerEntryLength& caller = nullptr);
// The same for the file at `path`, opened read-only for it (`done` when it
// cannot be opened).
uint64_t PrintedAfterUpTo(const char* path, const ProgressFile& record,
                          const CallerEntryLength& caller = nullptr);

}  // namespace dbformat

#endif  // ZAN_DBFORMAT_PRINT_RESTORE_H_
