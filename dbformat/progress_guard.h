// Protects the writes of an in-place conversion with a progress record.
// Each write is one batch: before it, the file's earlier writes are made
// durable, and the bytes the write replaces (which the caller still holds,
// as it read them) are copied into the record and made durable with the
// batch's position. So at any moment the record names a position before
// which every byte is final and holds the original bytes of everything
// written since; bytes past that batch are untouched.
//
// With UsePrints, a write costs the record only the prints of its sectors
// (print_notes.h) and one sync of the record, and the file itself is synced
// only every so many bytes: the record then names the position up to which
// the file is durable, and holds the prints of every write since.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
  bool BeforeWrite(uint64_t offset, uint64_t len, const uint8_t* original, std::string* why) {
    return BeforeWrite(offset, len, GuardedWrite{original}, why);
  }
  // The same with what a guard that uses prints needs as well: the `len`
  // bytes about to be written, and the prints of both when the caller has
  // them already (computed here otherwise).
  // With prints, also: the sectors to keep whole when the write changes
  // them (one flag per sector; none when null), and bytes of the caller's
  // own that the chunk of the write carries (EncodePrintChunk).
  struct GuardedWrite {
    const uint8_t* original = nullptr;
    const uint8_t* written = nullptr;
    const uint32_t* before_prints = nullptr;
    const uint32_t* after_prints = nullptr;
    const bool* keep_whole = nullptr;
    const uint8_t* extra = nullptr;
    size_t extra_len = 0;
    // The sectors to keep whole as the caller worked them out (KeptSectors
    // in print_notes.h); keep_whole is then not looked at.
    const bool* kept = nullptr;
  };
  bool BeforeWrite(uint64_t offset, uint64_t len, const GuardedWrite& write, std::string* why);

  // With prints: BeforeWrite for `n` writes in file order at once, their
  // prints made durable with one sync of the record (the writes may then
  // follow in turn, with no call between them).
  struct PlannedWrite {
    uint64_t offset = 0;
    uint64_t len = 0;
    GuardedWrite write;
  };
  bool BeforeWrites(const PlannedWrite* writes, size_t n, std::string* why);

  // With prints: BeforeWrites ahead of the writes' turn, while writes
  // protected before them may still be going on, so that the writes need
  // no BeforeWrite. kInTurn, with nothing done, when the file is due to be
  // synced first: that sync must wait until every earlier write was made,
  // so each of these writes is then protected by BeforeWrite in its turn.
  enum class Ahead { kProtected, kInTurn, kFailed };
  Ahead BeforeWritesAhead(const PlannedWrite* writes, size_t n, std::string* why);

  // Guards the writes from now on with prints instead of original bytes,
  // and syncs the file once at least `sync_every` bytes were written since
  // it was last synced (and at Finish), or sooner once the record's notes
  // grew by kPrintNotesBound since (sectors kept whole and the caller's
  // bytes can make them large). Writes must then be whole sectors
  // (kPrintSector), and the record's notes are the guard's own: a sync
  // drops the prints it makes needless. Before the first write.
  //
  // The bound is a cap for notes that grow unusually fast, not the usual
  // reason to sync: a byte-order conversion of the benchmark's database
  // notes about 120 MiB for 1 GiB written (prints, boundary bytes, blocks
  // kept whole), and a bound of 64 MiB synced the file once more in the
  // middle of every GiB, with the whole conversion waiting for it.
  static constexpr uint64_t kPrintNotesBound = uint64_t{256} << 20;
  void UsePrints(uint64_t sync_every) {
    prints_ = true;
    sync_every_ = sync_every;
  }
  bool UsesPrints() const { return prints_; }

  // For a caller whose own entries share the record's notes with the
  // prints: the length of its entry at the start of `len` bytes (0 when
  // there is none), so that a compaction can judge each print chunk after
  // such entries on its own. Without it, the notes after an entry of the
  // caller's are kept as they are.
  using EntryLength = std::function<size_t(const uint8_t* data, size_t len)>;
  void SetCallerEntries(EntryLength length) { caller_entry_ = std::move(length); }

  // For a write behind the batches written so far (a unit the conversion
  // reaches only through another one): every earlier write is made durable
  // and [offset, offset + len) becomes a batch of its own, with the
  // position at `done` (at or past every batch written before; the next
  // batch starts there at the earliest). Not with prints.
  bool BeforeWriteBehind(uint64_t offset, uint64_t len, const uint8_t* original, uint64_t done,
                         std::string* why);

  // After [offset, offset + len) was written: starts it towards the disk,
  // so that the next sync of the file has less left to wait for. With
  // prints that sync comes only every so many bytes and at the end, and
  // without this the whole of a run's writes would wait for it there
  // (the page cache may hold gigabytes before writing any back).
  void AfterWrite(uint64_t offset, uint64_t len);

  // After the last write: makes the file's writes durable.
  bool Finish(std::string* why);

 private:
  // Whether a write of [offset, offset + len) may follow writes that end at
  // `after` (by default, the last batch written).
  bool Fits(uint64_t offset, uint64_t len, std::string* why) const {
    return Fits(offset, len, last_offset_ + last_length_, why);
  }
  bool Fits(uint64_t offset, uint64_t len, uint64_t after, std::string* why) const;
  ProgressSlot SlotFor(uint64_t offset, uint64_t len) const;
  bool StagePrints(uint64_t offset, uint64_t len, const GuardedWrite& write, std::string* why);
  bool SyncDue() const;
  bool CommitPrints(uint64_t offset, uint64_t len, std::string* why);
  bool PrintedWrites(const PlannedWrite* writes, size_t n, bool may_sync, std::string* why);
  bool BeforePrintedWrite(uint64_t offset, uint64_t len, bool may_sync, std::string* why);

  ProgressFile* record_;
  int fd_;
  uint8_t mode_;
  uint64_t limit_;
  uint64_t end_;
  // The batch written last, not yet known to be durable.
  uint64_t last_offset_ = 0;
  uint64_t last_length_ = 0;
  // Prints: the file is durable up to synced_; unsynced_ bytes were written
  // since.
  bool prints_ = false;
  bool started_ = false;
  uint64_t sync_every_ = 0;
  uint64_t synced_ = 0;
  uint64_t unsynced_ = 0;
  uint64_t notes_at_sync_ = 0;  // the record's notes after the last sync
  std::vector<uint8_t> chunk_;
  EntryLength caller_entry_;
};

}  // namespace dbformat
