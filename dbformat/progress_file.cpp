#include "progress_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "byte_order.h"
#include "file_io.h"

namespace dbformat {

std::string SystemError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

namespace {

// Bytes the notes area grows by at a time (at least).
constexpr uint64_t kNotesStep = 64 * 1024;
constexpr uint64_t kNotesStepMax = 4 << 20;

// Reads the notes area's first `len` bytes at `at` one chunk at a time and
// checks each; every chunk's entries go to `visit` (when set) before the
// next is read, so only one chunk is held at a time. A chunk that `drop`
// (when set) turns down on its first bytes is passed over unread. False
// when any chunk read is damaged, or when `visit` says no.
bool ScanNotes(int fd, uint64_t at, uint64_t len, uint64_t record_size,
               const ProgressFile::NotesVisitor& visit,
               const ProgressFile::NotesPeek& drop = nullptr) {
  if (len == 0) return true;
  if (len > record_size || at > record_size - len) return false;
  std::vector<uint8_t> chunk;
  uint64_t pos = 0;
  while (pos < len) {
    uint8_t head[kProgressNoteChunkHeader + kProgressNotePeek];
    if (len - pos < kProgressNoteChunkHeader) return false;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof head, len - pos));
    if (read_at(fd, head, want, static_cast<off_t>(at + pos)) < want) return false;
    const uint32_t size = LoadU32(head, true);
    const uint64_t sum = LoadU64(head + 4, true);
    pos += kProgressNoteChunkHeader;
    if (size > len - pos) return false;
    if (drop && drop(head + kProgressNoteChunkHeader,
                     std::min<size_t>(size, want - kProgressNoteChunkHeader))) {
      pos += size;
      continue;
    }
    chunk.resize(size);
    if (read_at(fd, chunk.data(), size, static_cast<off_t>(at + pos)) < size ||
        ProgressChecksum(chunk.data(), size) != sum) {
      return false;
    }
    if (visit && !visit(chunk.data(), size)) return false;
    pos += size;
  }
  return true;
}

// Adds to `area` the chunk of notes holding the `len` bytes at `data`
// (len at most UINT32_MAX): its length, its checksum, the bytes.
// Writes `len` zero bytes at `at`, growing the file as needed (the record
// is ours: unlike a converted file, it may grow). False with errno set.
bool WriteZeros(int fd, uint64_t at, uint64_t len) {
  const std::vector<uint8_t> zeros(std::min<uint64_t>(len, uint64_t{1} << 20), 0);
  while (len > 0) {
    const ssize_t n =
        pwrite(fd, zeros.data(), std::min<uint64_t>(len, zeros.size()), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    at += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
  return true;
}

void EncodeNoteChunk(const uint8_t* data, size_t len, std::vector<uint8_t>* area) {
  const size_t at = area->size();
  area->resize(at + kProgressNoteChunkHeader + len);
  StoreU32(area->data() + at, static_cast<uint32_t>(len), true);
  StoreU64(area->data() + at + 4, ProgressChecksum(data, len), true);
  if (len > 0) std::memcpy(area->data() + at + kProgressNoteChunkHeader, data, len);
}

// Starts a record of `id` under the name `draft`, afresh (a draft that a
// crash left behind is never in force): all the room its identity, head
// and slots take is reserved, so a disk too full for it shows now, and the
// identity and head are written. The descriptor, or -1 with the reason in
// *why (`what` names the record in it) and no draft left.
int StartDraft(const std::string& draft, const ProgressIdentity& id, const std::string& what,
               std::string* why) {
  const int fd = open(draft.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = SystemError(("cannot create " + what).c_str());
    return -1;
  }
  uint8_t block[kProgressBlock];
  EncodeProgressIdentity(id, block);
  if (const int err = posix_fallocate(fd, 0, static_cast<off_t>(ProgressSlotOffset(id, 2)));
      err != 0) {
    errno = err;
    *why = SystemError(("cannot reserve room for " + what).c_str());
  } else if (write_at(fd, block, sizeof block, 0) < sizeof block ||
             write_at(fd, id.head.data(), id.head.size(), kProgressBlock) < id.head.size()) {
    *why = SystemError(("cannot write " + what).c_str());
  } else {
    return fd;
  }
  close(fd);
  unlink(draft.c_str());
  return -1;
}

}  // namespace

bool SyncParentDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool ProgressIdentifyFile(int fd, ProgressIdentity* id) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  id->device = st.st_dev;
  id->inode = st.st_ino;
  id->size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool ProgressMatchesFile(const ProgressIdentity& id, int fd, std::string* why) {
  ProgressIdentity now;
  if (!ProgressIdentifyFile(fd, &now)) {
    *why = SystemError("cannot examine the file");
    return false;
  }
  if (now.device != id.device || now.inode != id.inode) {
    *why = "it was written for another file (other device or inode)";
    return false;
  }
  if (now.size != id.size) {
    *why = "the file's size changed since it was written (" + std::to_string(id.size) +
           " bytes, now " + std::to_string(now.size) + ")";
    return false;
  }
  return true;
}

ProgressFile::~ProgressFile() {
  if (fd_ >= 0) close(fd_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

bool ProgressFile::Create(const std::string& path, const ProgressIdentity& id, std::string* why) {
  path_ = path;
  id_ = id;
  // Filled in under a name of its own and linked to its name only when
  // whole, so a crash part-way never leaves a half-made record in place.
  // All the room the record will ever take is reserved now: a disk too full
  // for it is found before the converted file is touched.
  const std::string draft = path + ".new";
  fd_ = StartDraft(draft, id_, "it", why);
  if (fd_ < 0) return false;
  bool ok = true;
  // Held while this process works on the file: a run started meanwhile
  // finds the record busy instead of taking it over.
  if (ok && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    *why = SystemError("cannot lock it");
    ok = false;
  }
  if (ok) {
    slot_index_ = 1;  // so that the first slot goes to index 0
    ok = Advance(ProgressSlot{}, nullptr, why);
  }
  if (ok && link(draft.c_str(), path.c_str()) != 0) {
    *why = SystemError(errno == EEXIST ? "one is there already" : "cannot create it");
    ok = false;
  }
  unlink(draft.c_str());
  if (ok) {
    // From now on the record is reached by its own name; the draft's
    // descriptor keeps the lock.
    lock_fd_ = fd_;
    fd_ = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
      *why = SystemError("cannot open it");
      unlink(path.c_str());
      return false;
    }
  }
  if (ok && !SyncParentDirectory(path)) {
    *why = SystemError("cannot sync its directory");
    unlink(path.c_str());
    ok = false;
  }
  if (!ok) {
    close(fd_);
    fd_ = -1;
  }
  return ok;
}

ProgressFile::LoadResult ProgressFile::Load(const std::string& path, std::string* why) {
  path_ = path;
  fd_ = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    if (errno == ENOENT) return kAbsent;
    *why = SystemError("cannot open it");
    return kDamaged;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return kDamaged;
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return kBusy;
    *why = SystemError("cannot lock it");
    return kDamaged;
  }
  uint8_t block[kProgressBlock];
  size_t head_len = 0;
  uint64_t head_sum = 0;
  if (read_at(fd_, block, sizeof block, 0) < sizeof block) {
    *why = "too short";
    return kDamaged;
  }
  if (!DecodeProgressIdentity(block, sizeof block, &id_, &head_len, &head_sum, why)) {
    return kDamaged;
  }
  id_.head.resize(head_len);
  if (read_at(fd_, id_.head.data(), head_len, kProgressBlock) < head_len ||
      ProgressChecksum(id_.head.data(), head_len) != head_sum) {
    *why = "its copy of the file's head is damaged";
    return kDamaged;
  }
  // The valid slot with the higher sequence is in force.
  bool found = false;
  for (int index = 0; index < 2; ++index) {
    const uint64_t at = ProgressSlotOffset(id_, index);
    ProgressSlot slot;
    uint64_t data_sum = 0;
    std::string slot_why;
    if (read_at(fd_, block, sizeof block, static_cast<off_t>(at)) < sizeof block ||
        !DecodeProgressSlot(block, sizeof block, id_, &slot, &data_sum, &slot_why)) {
      continue;
    }
    if (found && slot.sequence <= slot_.sequence) continue;
    std::vector<uint8_t> data(slot.batch_length);
    if (read_at(fd_, data.data(), data.size(), static_cast<off_t>(at + kProgressBlock)) <
            data.size() ||
        ProgressChecksum(data.data(), data.size()) != data_sum) {
      continue;
    }
    if (!ScanNotes(fd_, ProgressNotesOffset(id_), slot.notes_length,
                   static_cast<uint64_t>(st.st_size), nullptr)) {
      continue;
    }
    found = true;
    slot_ = slot;
    slot_sum_ = data_sum;
    slot_index_ = index;
    batch_ = std::move(data);
    notes_end_ = slot.notes_length;
  }
  if (!found) {
    *why = "neither of its two states is intact";
    return kDamaged;
  }
  return kLoaded;
}

bool ProgressFile::Stage(ProgressSlot next, const uint8_t* data, std::string* why) {
  staged_ = false;
  if (next.batch_length > id_.batch_max) {
    *why = "batch larger than its room";
    return false;
  }
  next.sequence = slot_.sequence + 1;
  const uint64_t at = ProgressSlotOffset(id_, 1 - slot_index_);
  // Data first, then (in Commit) the header that vouches for it, one sync
  // for both: a header torn from its data fails the data's checksum.
  if (next.batch_length > 0) {
    if (write_at(fd_, data, next.batch_length, static_cast<off_t>(at + kProgressBlock)) <
        next.batch_length) {
      *why = SystemError("cannot write it");
      return false;
    }
    // On its way to the disk while the caller does other work.
    sync_file_range(fd_, static_cast<off_t>(at + kProgressBlock),
                    static_cast<off_t>(next.batch_length), SYNC_FILE_RANGE_WRITE);
  }
  staged_slot_ = next;
  staged_sum_ = ProgressChecksum(data, next.batch_length);
  staged_ = true;
  return true;
}

bool ProgressFile::Commit(std::string* why) {
  if (!staged_) {
    *why = "no state prepared";
    return false;
  }
  staged_ = false;
  const int index = 1 - slot_index_;
  staged_slot_.notes_length = notes_end_;
  uint8_t header[kProgressBlock];
  EncodeProgressSlot(staged_slot_, staged_sum_, header);
  if (write_at(fd_, header, sizeof header, static_cast<off_t>(ProgressSlotOffset(id_, index))) <
      sizeof header) {
    *why = SystemError("cannot write it");
    return false;
  }
  if (fdatasync(fd_) != 0) {
    *why = SystemError("cannot sync it");
    return false;
  }
  slot_ = staged_slot_;
  slot_sum_ = staged_sum_;
  slot_index_ = index;
  batch_.clear();
  return true;
}

bool ProgressFile::Advance(ProgressSlot next, const uint8_t* data, std::string* why,
                           const Ready& ready) {
  if (!Stage(next, data, why)) return false;
  if (ready && !ready(why)) {
    staged_ = false;
    return false;
  }
  return Commit(why);
}

bool ProgressFile::AppendNotes(const uint8_t* data, size_t len, std::string* why) {
  return AppendNotes({{data, len}}, why);
}

bool ProgressFile::AppendNotes(std::initializer_list<std::pair<const uint8_t*, size_t>> chunks,
                               std::string* why) {
  std::vector<uint8_t> area;
  for (const auto& [data, len] : chunks) {
    if (len == 0) continue;
    if (len > UINT32_MAX) {
      *why = "notes too long";
      return false;
    }
    EncodeNoteChunk(data, len, &area);
  }
  if (area.empty()) return true;
  const uint64_t at = ProgressNotesOffset(id_) + notes_end_;
  // The area grows in steps, each reserved before it is written: a disk
  // that is full shows here, before the batch the notes are for. The room
  // is reserved by writing zeros rather than by allocating it: the notes
  // then overwrite written blocks, and a sync of the record has no extents
  // to convert (which made each sync a journal commit).
  if (at + area.size() > notes_room_) {
    // Steps grow with the notes (up to kNotesStepMax), so that a long run
    // grows its record, and has a sync that must record a new size, only
    // now and then.
    const uint64_t step = std::max<uint64_t>(
        area.size(), std::clamp<uint64_t>(notes_end_ / 2, kNotesStep, kNotesStepMax));
    if (!WriteZeros(fd_, at, step)) {
      *why = SystemError("cannot reserve room for it");
      return false;
    }
    notes_room_ = at + step;
  }
  if (write_at(fd_, area.data(), area.size(), static_cast<off_t>(at)) < area.size()) {
    *why = SystemError("cannot write it");
    return false;
  }
  notes_end_ += area.size();
  return true;
}

bool ProgressFile::ReadNotes(const NotesVisitor& visit, std::string* why) const {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    *why = SystemError("cannot read its notes");
    return false;
  }
  if (!ScanNotes(fd_, ProgressNotesOffset(id_), slot_.notes_length,
                 static_cast<uint64_t>(st.st_size), visit)) {
    *why = "its notes are damaged";
    return false;
  }
  return true;
}

bool ProgressFile::Compact(const NotesFilter& filter, std::string* why, const NotesPeek& drop) {
  if (staged_) {
    *why = "a state is staged";
    return false;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    *why = SystemError("cannot examine it");
    return false;
  }
  const uint64_t record_size = static_cast<uint64_t>(st.st_size);
  const std::string draft = path_ + ".new";
  const int out = StartDraft(draft, id_, "its new copy", why);
  if (out < 0) return false;
  const auto fail = [&](const std::string& what) {
    *why = SystemError(what.c_str());
    close(out);
    unlink(draft.c_str());
    return false;
  };
  // The batch of the current state, from this record's slot to the new
  // one's first, a piece at a time (its checksum is the state's own).
  std::vector<uint8_t> piece(65536);
  const uint64_t from = ProgressSlotOffset(id_, slot_index_) + kProgressBlock;
  const uint64_t to = ProgressSlotOffset(id_, 0) + kProgressBlock;
  for (uint64_t done = 0; done < slot_.batch_length;) {
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(piece.size(), slot_.batch_length - done));
    if (read_at(fd_, piece.data(), n, static_cast<off_t>(from + done)) < n) {
      return fail("cannot read its batch");
    }
    if (write_at(out, piece.data(), n, static_cast<off_t>(to + done)) < n) {
      return fail("cannot write its new copy");
    }
    done += n;
  }
  // The notes as kept, gathered into chunks of 64 KiB or so (whole entries
  // still, as each kept piece is).
  const uint64_t notes_at = ProgressNotesOffset(id_);
  const size_t gather = piece.size();
  uint64_t end = 0;
  std::vector<uint8_t> kept;
  std::vector<uint8_t> chunk;
  const auto put = [&]() {
    if (kept.empty()) return true;
    if (kept.size() > UINT32_MAX) return false;
    chunk.clear();
    EncodeNoteChunk(kept.data(), kept.size(), &chunk);
    const off_t at = static_cast<off_t>(notes_at + end);
    // Room first, as for every other write to a record.
    if (const int err = posix_fallocate(out, at, static_cast<off_t>(chunk.size())); err != 0) {
      errno = err;
      return false;
    }
    if (write_at(out, chunk.data(), chunk.size(), at) != chunk.size()) return false;
    end += chunk.size();
    kept.clear();
    return true;
  };
  bool written = true;
  const bool read = ScanNotes(
      fd_, notes_at, slot_.notes_length, record_size,
      [&](const uint8_t* entries, size_t len) {
        filter(entries, len, &kept);
        written = kept.size() < gather || put();
        return written;
      },
      drop);
  if (!written || !put()) return fail("cannot write its new copy");
  if (!read) {
    errno = EIO;
    return fail("its notes are damaged");
  }
  ProgressSlot slot = slot_;
  slot.notes_length = end;
  uint8_t block[kProgressBlock];
  EncodeProgressSlot(slot, slot_sum_, block);
  if (write_at(out, block, sizeof block, static_cast<off_t>(ProgressSlotOffset(id_, 0))) <
      sizeof block) {
    return fail("cannot write its new copy");
  }
  if (fdatasync(out) != 0) return fail("cannot sync its new copy");
  // Held before it has the name, so that no run takes it over.
  if (flock(out, LOCK_EX | LOCK_NB) != 0) return fail("cannot lock its new copy");
  if (rename(draft.c_str(), path_.c_str()) != 0) return fail("cannot put its new copy in place");
  // From here on the new copy is the record, whatever follows.
  if (fd_ >= 0) close(fd_);
  if (lock_fd_ >= 0) close(lock_fd_);
  fd_ = out;
  lock_fd_ = -1;
  slot_ = slot;
  slot_index_ = 0;
  notes_end_ = end;
  notes_room_ = notes_at + end;
  if (!SyncParentDirectory(path_)) {
    *why = SystemError("cannot sync its directory");
    return false;
  }
  return true;
}

bool ProgressFile::Remove(std::string* why) {
  // Unlinked while still locked, so nobody takes over a record on its way out.
  const int err = unlink(path_.c_str()) != 0 ? errno : 0;
  // A new copy that a crash kept from taking the record's name.
  unlink((path_ + ".new").c_str());
  if (fd_ >= 0) close(fd_);
  if (lock_fd_ >= 0) close(lock_fd_);
  fd_ = lock_fd_ = -1;
  if (err != 0 && err != ENOENT) {
    errno = err;
    *why = SystemError("cannot remove it");
    return false;
  }
  if (!SyncParentDirectory(path_)) {
    *why = SystemError("cannot sync its directory");
    return false;
  }
  return true;
}

bool ProgressRecordPresent(const std::string& file) {
  struct stat st;
  return lstat(ProgressRecordPath(file).c_str(), &st) == 0;
}

PendingProgress LookAtPendingProgress(const std::string& file, ProgressTool tool,
                                      ProgressFile* record) {
  if (!ProgressRecordPresent(file)) return {};
  const std::string path = ProgressRecordPath(file);
  std::string why;
  switch (record->Load(path, &why)) {
    case ProgressFile::kLoaded:
      break;
    case ProgressFile::kAbsent:
      return {};
    case ProgressFile::kBusy:
      // Whose run it is cannot be read while that run holds the record.
      return {PendingProgress::kOther, "Warning: a conversion of " + file +
                                           " is under way now (progress record " + path + ")."};
    case ProgressFile::kDamaged:
      return {PendingProgress::kOther, "Warning: a progress record " + path +
                                           " is pending, but it cannot be used: " + why + "."};
  }
  if (record->identity().tool != tool) {
    // Its operations are another program's: not described in this tool's
    // words.
    return {PendingProgress::kOther,
            "Warning: a progress record " + path + " of another program is pending."};
  }
  return {PendingProgress::kOwn, std::string()};
}

}  // namespace dbformat
