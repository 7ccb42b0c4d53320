// The progress record on disk (format in progress_record.h) and its durable
// updates. Every change is made durable (fdatasync) before the call
// returns; creating and removing the record also syncs its directory, so
// the record exists before the first byte of the converted file is
// overwritten and is gone only after the last one is durable.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "progress_record.h"

namespace dbformat {

// Bytes of a notes chunk that Compact's `drop` is shown.
inline constexpr size_t kProgressNotePeek = 16;

class ProgressFile {
 public:
  ProgressFile() = default;
  ~ProgressFile();
  ProgressFile(const ProgressFile&) = delete;
  ProgressFile& operator=(const ProgressFile&) = delete;

  // Creates the record at `path` (which must not exist) with `id` and a
  // first slot that says nothing is final yet. False with the reason in
  // *why; a record half created is removed again.
  bool Create(const std::string& path, const ProgressIdentity& id, std::string* why);

  enum LoadResult { kLoaded, kAbsent, kDamaged, kBusy };
  // Opens an existing record, locks it, and reads its identity, head and
  // current slot with that slot's batch. kDamaged with the reason in *why
  // when the record cannot be trusted (nothing may then be written on its
  // word); kBusy when another process holds it (its run is still going).
  // The creator, and whoever loads it, holds it until it is removed or
  // this object ends.
  LoadResult Load(const std::string& path, std::string* why);

  const ProgressIdentity& identity() const { return id_; }
  // The current slot and the original bytes of its batch.
  const ProgressSlot& current() const { return slot_; }
  const std::vector<uint8_t>& batch() const { return batch_; }

  // Makes `next` (its sequence is set here) the current slot, with
  // `data` holding the batch's original bytes. The other slot is written,
  // so a crash part-way leaves the previous state in force. `ready`, when
  // set, is called once the data is on its way and before the slot is made
  // current; false from it (with the reason in its argument) leaves the
  // previous state in force. That is where what the new slot vouches for
  // is made durable, while the data is written.
  using Ready = std::function<bool(std::string* why)>;
  bool Advance(ProgressSlot next, const uint8_t* data, std::string* why,
               const Ready& ready = nullptr);

  // Advance in two steps, for a caller that prepares the next state while
  // the file is still being written under the current one: Stage writes
  // `data` to the slot that is not current (nothing changes while the
  // current slot stands); Commit then makes `next` current.
  bool Stage(ProgressSlot next, const uint8_t* data, std::string* why);
  bool Commit(std::string* why);

  // Adds a chunk of notes (`len` bytes of the tool's own entries) after
  // those written so far. They count from the next state made current
  // (Advance, Commit), which makes them durable with it.
  bool AppendNotes(const uint8_t* data, size_t len, std::string* why);
  // The same for several chunks (each a pointer and a length; empty ones
  // are left out), written in one go.
  bool AppendNotes(std::initializer_list<std::pair<const uint8_t*, size_t>> chunks,
                   std::string* why);

  // Hands the entries of every chunk the current state vouches for to
  // `visit`, in order, one chunk at a time: read from the record again,
  // checked, and held only while `visit` runs, so the notes of a long run
  // never have to fit in memory at once. Each AppendNotes call is one
  // chunk, so a caller that appends whole entries reads whole entries back.
  // False with the reason in *why when a chunk cannot be read or is
  // damaged, or when `visit` returns false.
  using NotesVisitor = std::function<bool(const uint8_t* entries, size_t len)>;
  bool ReadNotes(const NotesVisitor& visit, std::string* why) const;

  // Bytes of the notes area written so far, chunk headers included.
  uint64_t notes_bytes() const { return notes_end_; }

  // Writes the record anew with only the notes `filter` keeps, and puts it
  // in place of this one: the same identity, head and current state (its
  // batch too), and the notes as `filter` hands them back, chunk by chunk
  // (it appends to its third argument what it keeps of the chunk in its
  // first two; the pieces are gathered into chunks of 64 KiB or so). The
  // new record is whole and durable
  // before it takes this one's name, so a crash at any point leaves one or
  // the other, and both say the same. Not while a state is staged. False
  // with the reason in *why: the file must then not be written further
  // (the record's name may or may not be durable yet).
  // `drop`, when set, is asked first with the first bytes of each chunk
  // (kProgressNotePeek, or all of a shorter one): true drops the chunk
  // unread, which spares reading back notes known to be of no more use.
  using NotesFilter =
      std::function<void(const uint8_t* entries, size_t len, std::vector<uint8_t>* kept)>;
  using NotesPeek = std::function<bool(const uint8_t* first, size_t len)>;
  bool Compact(const NotesFilter& filter, std::string* why, const NotesPeek& drop = nullptr);

  // Removes the record and syncs its directory.
  bool Remove(std::string* why);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  int lock_fd_ = -1;  // the creator's lock, on the descriptor it was made with
  ProgressIdentity id_;
  ProgressSlot slot_;
  uint64_t slot_sum_ = 0;  // checksum of the current slot's batch
  int slot_index_ = 0;
  std::vector<uint8_t> batch_;
  uint64_t notes_end_ = 0;   // bytes of the notes area written
  uint64_t notes_room_ = 0;  // end of the room reserved for them
  // The state Stage prepared, until Commit.
  bool staged_ = false;
  ProgressSlot staged_slot_;
  uint64_t staged_sum_ = 0;
};

// True when the file open as `fd` is the one `id` describes (same device,
// inode and size); otherwise false with the difference in *why.
bool ProgressMatchesFile(const ProgressIdentity& id, int fd, std::string* why);

// Fills the identity's device, inode and size from the open file.
bool ProgressIdentifyFile(int fd, ProgressIdentity* id);

// `what`, a colon and the text of errno: the reason a failed call gives.
std::string SystemError(const char* what);

// Syncs the directory that holds `path`.
bool SyncParentDirectory(const std::string& path);

// Whether anything lies at the progress record's path beside `file`: a
// record, or whatever else, stands in the way of a conversion.
bool ProgressRecordPresent(const std::string& file);

// What a read-only look at the record beside `file` finds, for a check that
// reports it: none; `tool`'s own record, loaded into the caller's record
// for the tool to describe; or one the tool cannot describe (in use by a
// run, unusable, or another program's), with the warning to give, without
// a line end.
struct PendingProgress {
  enum Kind { kNone, kOwn, kOther } kind = kNone;
  std::string warning;
};
PendingProgress LookAtPendingProgress(const std::string& file, ProgressTool tool,
                                      ProgressFile* record);

}  // namespace dbformat
