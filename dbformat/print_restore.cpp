/*
 * Walks a record's notes down to single units, then puts those units back or measures how far the
 * guarded writes got. VisitPrintChunks parses the notes, VisitPrintedUnits reads each unit and
 * flags its sectors, and RestoreBeforePrints and PrintedAfterUpTo plug in visitors that act on
 * them. A visitor's false ends the whole walk. Units are handled one at a time, so earlier ones
 * may already be written back when a later one fails.
 */
#include "print_restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "block_iv.h"
#include "file_io.h"
#include "print_notes.h"

namespace dbformat {
namespace {

// The running CBC state of one of the two states across a unit.
struct Chain {
  const UnitState& state;
  // Set by Enter only where a chain starts; later pieces rely on the cipher calls leaving the last
  // ciphertext block here, so pieces must be taken in order with none skipped.
  uint8_t iv[kBlockIvSize] = {};

  bool keyed() const { return state.chain != 0; }
  // At the start of a chain, its IV.
  bool Enter(uint64_t offset) {
    if (!keyed() || offset % state.chain != 0) return true;
    // With a chain of 4096 and number_base 1, offset 8192 gives chain number 2 + 1 = 3; when
    // offset_wraps is set, 4 GiB + 8192 is first cut to 8192 and gives 3 too.
    const uint64_t at = state.offset_wraps ? static_cast<uint32_t>(offset) : offset;
    return BlockIv(state.ectx, static_cast<uint32_t>(at / state.chain + state.number_base), iv) ==
           0;
  }
  bool Decrypt(const uint8_t* in, uint8_t* out, size_t len) {
    if (!keyed()) {
      std::memmove(out, in, len);
      return true;
    }
    return aes_cbc_decrypt(in, out, static_cast<int>(len), iv, state.dctx) == 0;
  }
  bool Encrypt(const uint8_t* in, uint8_t* out, size_t len) {
    if (!keyed()) {
      std::memmove(out, in, len);
      return true;
    }
    return aes_cbc_encrypt(in, out, static_cast<int>(len), iv, state.ectx) == 0;
  }
};

}  // namespace

// Runs both states side by side, since CBC needs the preceding ciphertext block in its own state
// while the file may hold it in the other. `offset` must start a chain of both, or the first piece
// would use a zero IV. After false the unit may be partly rebuilt and must not be written.
bool RebuildBefore(uint8_t* unit, size_t unit_size, uint64_t offset, const bool* before_sector,
                   const UnitState& before, const UnitState& after) {
  // Pieces no longer than a sector or a chain of either state, so that each
  // lies in one sector and one chain of each (chains are powers of two).
  size_t piece = kPrintSector;
  for (const UnitState* s : {&before, &after}) {
    if (s->chain == 0) continue;
    if (s->chain % 16 != 0 || (s->chain & (s->chain - 1)) != 0 || unit_size % s->chain != 0)
      return false;
    piece = std::min<size_t>(piece, s->chain);
  }
  Chain b{before}, a{after};
  uint8_t plain[kPrintSector], other[kPrintSector];
  bool ok = true;
  for (size_t at = 0; at < unit_size && ok; at += piece) {
    uint8_t* bytes = unit + at;
    ok = b.Enter(offset + at) && a.Enter(offset + at);
    if (!ok) break;
    if (before_sector[at / kPrintSector]) {
      // Already as before: only the other state's chain moves on.
      ok = b.Decrypt(bytes, plain, piece) && a.Encrypt(plain, other, piece);
    } else {
      // Overwriting in place is fine: a's iv has already taken what the next piece needs from the
      // old ciphertext.
      ok = a.Decrypt(bytes, plain, piece) && b.Encrypt(plain, bytes, piece);
    }
  }
  explicit_bzero(plain, sizeof plain);
  return ok;
}

bool VisitPrintChunks(const ProgressFile& record, const PrintChunkVisitor& visit, std::string* why,
                      const CallerEntryLength& caller) {
  const ProgressIdentity& id = record.identity();
  const uint64_t from = record.current().done;
  std::string failure;
  auto each_chunk = [&](const uint8_t* entries, size_t len) {
    while (len > 0) {
      PrintChunk chunk;
      size_t used = 0;
      const PrintDecode got = DecodePrintChunk(entries, len, id.batch_max, &chunk, &used);
      if (got == PrintDecode::kOther) {
        // The caller's own entry, or entries it did not say how to pass.
        used = caller ? caller(entries, len) : 0;
        // A zero length would loop for ever and one past `len` would wrap the count; true lets the
        // walk go on with the next notes chunk.
        if (used == 0 || used > len) return true;
      } else if (got == PrintDecode::kDamaged || id.unit_size == 0 ||
                 chunk.offset % id.unit_size != 0 || chunk.length % id.unit_size != 0) {
        failure = "its notes hold damaged sector prints";
        return false;
      } else if (chunk.offset + chunk.length > from && !visit(chunk, &failure)) {
        return false;
      }
      entries += used;
      len -= used;
    }
    return true;
  };
  std::string read_why;
  const bool ok = record.ReadNotes(each_chunk, &read_why);
  // ReadNotes reports damage for a visitor's false too, so the reason noted here goes first when
  // there is one.
  if (!ok) *why = failure.empty() ? read_why : failure;
  return ok;
}

bool VisitPrintedUnits(int fd, const ProgressFile& record, const PrintedUnitVisitor& visit,
                       std::string* why, const CallerEntryLength& caller) {
  const ProgressIdentity& id = record.identity();
  const ProgressSlot& slot = record.current();
  const uint64_t from = slot.done, to = slot.prints_end;
  if (to <= from) return true;
  const size_t unit_size = id.unit_size;
  if (unit_size == 0 || unit_size % kPrintSector != 0) {
    *why = "its units are not whole sectors";
    return false;
  }
  std::vector<uint8_t> unit(unit_size);
  std::unique_ptr<bool[]> before_sector(new bool[unit_size / kPrintSector]);
  auto each_print_chunk = [&](const PrintChunk& chunk, std::string* failure) {
    // For a write of 65536 bytes at 0, done 8192, prints_end 32768 and units of 4096, this visits
    // the units at 8192 to 28672.
    const uint64_t start = std::max(chunk.offset, from / unit_size * unit_size);
    const uint64_t end = std::min(chunk.offset + chunk.length, to);
    for (uint64_t at = start; at < end; at += unit_size) {
      if (read_at(fd, unit.data(), unit_size, static_cast<off_t>(at)) < unit_size) {
        *failure = SystemError("cannot read the file");
        return false;
      }
      for (size_t s = 0; s < unit_size / kPrintSector; ++s) {
        // Prints count from the write's start: for a write at 8192, the unit at 12288 and s = 3,
        // this is 4096 / 512 + 3 = 11.
        const size_t index = (at - chunk.offset) / kPrintSector + s;
        const SectorState state = ClassifySector(chunk, index, unit.data() + s * kPrintSector);
        if (state == SectorState::kNeither) {
          *failure = "the bytes at offset " + std::to_string(at + s * kPrintSector) +
                     " are neither those before nor those after the write the record guarded "
                     "(the file was changed since, or is damaged)";
          return false;
        }
        before_sector[s] = state == SectorState::kBefore;
      }
      if (!visit(chunk, at, unit.data(), before_sector.get(), failure)) return false;
    }
    return true;
  };
  const bool ok = VisitPrintChunks(record, each_print_chunk, why, caller);
  explicit_bzero(unit.data(), unit.size());
  return ok;
}

bool RestoreBeforePrints(int fd, const ProgressFile& record, const UnitState& before,
                         const UnitState& after, std::string* why) {
  const size_t unit_size = record.identity().unit_size;
  auto restore = [&](const PrintChunk&, uint64_t at, uint8_t* unit, const bool* before_sector,
                     std::string* fail) {
    // Also lets an interrupted restore run again: units already put back are passed over, and one
    // whose write was cut short is again a mix of whole sectors from both states.
    if (std::all_of(before_sector, before_sector + unit_size / kPrintSector,
                    [](bool b) { return b; })) {
      return true;
    }
    if (!RebuildBefore(unit, unit_size, at, before_sector, before, after)) {
      *fail = "the keys cannot rebuild the bytes before the write";
      return false;
    }
    if (write_at(fd, unit, unit_size, static_cast<off_t>(at)) < unit_size) {
      *fail = SystemError("cannot write the file");
      return false;
    }
    return true;
  };
  if (!VisitPrintedUnits(fd, record, restore, why)) return false;
  // Reached even when no unit needed writing, as an interrupted earlier run may have left its
  // writes unsynced.
  if (fdatasync(fd) != 0) {
    *why = SystemError("cannot sync the file");
    return false;
  }
  return true;
}

uint64_t PrintedAfterUpTo(int fd, const ProgressFile& record, const CallerEntryLength& caller) {
  const ProgressSlot& slot = record.current();
  const size_t unit_size = record.identity().unit_size;
  uint64_t up_to = slot.done;
  // With done 8192 and units of 4096, all-after units at 8192 and 12288 move up_to to 16384.
  auto extend = [&](const PrintChunk& chunk, uint64_t at, uint8_t*, const bool* before_sector,
                    std::string*) {
    // Stops at the first unit that is not all after, or not next in line. A
    // sector the write left as it was shows both states.
    if (at != up_to) return false;
    const size_t first = (at - chunk.offset) / kPrintSector;
    for (size_t s = 0; s < unit_size / kPrintSector; ++s) {
      const size_t i = first + s;
      // Equal prints alone do not prove a sector unchanged: those in kept_index differ in their
      // bytes.
      const bool unchanged =
          chunk.before[i] == chunk.after[i] &&
          std::find(chunk.kept_index.begin(), chunk.kept_index.end(), i) == chunk.kept_index.end();
      if (before_sector[s] && !unchanged) return false;
    }
    up_to = at + unit_size;
    return true;
  };
  std::string why;
  // The result is not needed: false is also how `extend` ends the walk, and up_to has moved only
  // over confirmed units.
  VisitPrintedUnits(fd, record, extend, &why, caller);
  return up_to;
}

uint64_t PrintedAfterUpTo(const char* path, const ProgressFile& record,
                          const CallerEntryLength& caller) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return record.current().done;
  const uint64_t up_to = PrintedAfterUpTo(fd, record, caller);
  close(fd);
  return up_to;
}

}  // namespace dbformat
