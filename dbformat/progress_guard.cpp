#include "progress_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "print_notes.h"

namespace dbformat {

bool BatchGuard::Fits(uint64_t offset, uint64_t len, uint64_t after, std::string* why) const {
  if (len > record_->identity().batch_max || offset < after || offset + len > end_) {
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

bool BatchGuard::BeforeWrite(uint64_t offset, uint64_t len, const GuardedWrite& write,
                             std::string* why) {
  if (!Fits(offset, len, why)) return false;
  if (prints_) {
    return StagePrints(offset, len, write, why) && BeforePrintedWrite(offset, len, true, why);
  }
  std::string record_why;
  if (!record_->Stage(SlotFor(offset, len), write.original, &record_why)) {
    *why = "progress record " + record_->path() + ": " + record_why;
    return false;
  }
  // The previous batch must be durable before the record's new position
  // (past it) is; the originals of this one head for the disk meanwhile.
  if (fdatasync(fd_) != 0) {
    *why = std::string("cannot sync the file: ") + std::strerror(errno);
    return false;
  }
  if (!record_->Commit(&record_why)) {
    *why = "progress record " + record_->path() + ": " + record_why;
    return false;
  }
  last_offset_ = offset;
  last_length_ = len;
  return true;
}

bool BatchGuard::BeforeWrites(const PlannedWrite* writes, size_t n, std::string* why) {
  return PrintedWrites(writes, n, true, why);
}

BatchGuard::Ahead BatchGuard::BeforeWritesAhead(const PlannedWrite* writes, size_t n,
                                                std::string* why) {
  if (!prints_ || SyncDue()) return Ahead::kInTurn;
  return PrintedWrites(writes, n, false, why) ? Ahead::kProtected : Ahead::kFailed;
}

// BeforeWrites; without `may_sync`, the file is not synced even when a
// sync has become due (the notes just added can make it so): the caller
// checked that none was due before, and the next write syncs it.
bool BatchGuard::PrintedWrites(const PlannedWrite* writes, size_t n, bool may_sync,
                               std::string* why) {
  if (n == 0) return true;
  if (!prints_) {
    *why = "a write outside the protected range";
    return false;
  }
  uint64_t end = last_offset_ + last_length_;
  for (size_t i = 0; i < n; ++i) {
    const PlannedWrite& w = writes[i];
    if (!Fits(w.offset, w.len, end, why) || !StagePrints(w.offset, w.len, w.write, why)) {
      return false;
    }
    end = w.offset + w.len;
  }
  return BeforePrintedWrite(writes[0].offset, end - writes[0].offset, may_sync, why);
}

bool BatchGuard::BeforeWriteBehind(uint64_t offset, uint64_t len, const uint8_t* original,
                                   uint64_t done, std::string* why) {
  if (prints_ || len > record_->identity().batch_max || offset + len > end_ ||
      done < last_offset_ + last_length_) {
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

// The write's prints go to the record's notes, where they count only once
// a state is made current.
bool BatchGuard::StagePrints(uint64_t offset, uint64_t len, const GuardedWrite& write,
                             std::string* why) {
  if (write.written == nullptr || offset % kPrintSector != 0 || len % kPrintSector != 0) {
    *why = "a write that sector prints cannot guard";
    return false;
  }
  chunk_.clear();
  EncodePrintChunk(offset, write.original, write.written, static_cast<size_t>(len), &chunk_,
                   write.before_prints, write.after_prints, write.keep_whole, write.extra,
                   write.extra_len, write.kept);
  std::string record_why;
  if (!record_->AppendNotes(chunk_.data(), chunk_.size(), &record_why)) {
    *why = "progress record " + record_->path() + ": " + record_why;
    return false;
  }
  return true;
}

bool BatchGuard::SyncDue() const {
  return !started_ || unsynced_ >= sync_every_ ||
         record_->notes_bytes() - notes_at_sync_ >= kPrintNotesBound;
}

// Makes current the state whose prints reach to the end of the write at
// `offset`: the file is durable up to synced_, the prints vouch for
// everything past it up to there.
bool BatchGuard::CommitPrints(uint64_t offset, uint64_t len, std::string* why) {
  ProgressSlot next = SlotFor(offset, 0);
  next.done = synced_;
  next.batch_offset = 0;
  next.prints_end = offset + len;
  std::string record_why;
  if (!record_->Stage(next, nullptr, &record_why) || !record_->Commit(&record_why)) {
    *why = "progress record " + record_->path() + ": " + record_why;
    return false;
  }
  return true;
}

// Before a write whose prints are in the notes: the file is synced when
// due (the first time, whatever was written before the first write, such as
// a label, and it is final up to that write; not without `may_sync`), then
// the state with the write's prints is made current. After a sync, the
// record is written anew without the prints of what is durable.
bool BatchGuard::BeforePrintedWrite(uint64_t offset, uint64_t len, bool may_sync,
                                    std::string* why) {
  const bool first = !started_;
  bool synced_now = false;
  if (may_sync && SyncDue()) {
    if (fdatasync(fd_) != 0) {
      *why = std::string("cannot sync the file: ") + std::strerror(errno);
      return false;
    }
    synced_ = first ? offset : last_offset_ + last_length_;
    unsynced_ = 0;
    synced_now = !first;
    started_ = true;
  }
  if (!CommitPrints(offset, len, why)) return false;
  if (synced_now) {
    const uint64_t durable = synced_;
    // A notes chunk may hold several print chunks (an earlier compaction
    // gathers them): each is judged alone.
    auto keep = [this, durable](const uint8_t* entries, size_t n, std::vector<uint8_t>* kept) {
      while (n > 0) {
        PrintChunk c;
        size_t used = 0;
        if (DecodePrintChunk(entries, n, UINT64_MAX, &c, &used) != PrintDecode::kOk) {
          used = caller_entry_ ? caller_entry_(entries, n) : 0;
          if (used == 0 || used > n) used = n;
          kept->insert(kept->end(), entries, entries + used);
          entries += used;
          n -= used;
          continue;
        }
        if (c.offset + c.length > durable) kept->insert(kept->end(), entries, entries + used);
        entries += used;
        n -= used;
      }
    };
    std::string record_why;
    if (!record_->Compact(keep, &record_why)) {
      *why = "progress record " + record_->path() + ": " + record_why;
      return false;
    }
  }
  if (synced_now || first) notes_at_sync_ = record_->notes_bytes();
  last_offset_ = offset;
  last_length_ = len;
  unsynced_ += len;
  return true;
}

}  // namespace dbformat
