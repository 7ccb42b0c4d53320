/*
 * Keeps and uses the progress record that lets an interrupted conversion be completed or undone.
 * During a run, CreateRecord opens the record, the Note* functions encode per-block notes and
 * EncodeWriteExtra encodes what a print-guarded write carries besides its sector checksums;
 * CompactNotesWhenDue trims notes no longer needed. A later run goes through ExamineRecord, which
 * ties the record to the file and settles the action, then ParseUndoNotes, RestoreBatch and
 * RestorePrinted, which put back blocks caught half written. RestorePrinted has one pass that
 * works without the label and one that needs the block format and key. FinishRecord and KeepRecord
 * end a run's use of the record, both through the shared st.record and st.guard.
 */
#include "resume.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "answer.h"
#include "byte_order.h"
#include "byte_reader.h"
#include "cvblocks.h"
#include "file_io.h"
#include "label.h"
#include "mixed_block.h"
#include "print_notes.h"
#include "print_restore.h"
#include "progress_guard.h"
#include "sector_print.h"

namespace {

using dbformat::ProgressFile;
using dbformat::ProgressIdentity;

// These values are stored in the record, so renumbering one makes existing records unreadable.
// They must also differ from the two print chunk tags, because ReadNote tests the same first byte
// for those before it looks for a kind.
constexpr uint8_t kNoteBigString = 1;
constexpr uint8_t kNoteMirror = 2;
constexpr uint8_t kNoteStored = 3;
constexpr uint8_t kNoteLeftAlone = 4;

// One note, as the Note* functions write it: its kind and block, then the
// fields of its kind.
struct Note {
  // Holds a kNote value or, after ReadNote steps over a print chunk, that chunk's tag. In the
  // latter case the other fields still hold what an earlier note left there, so the kind must be
  // tested before they are used.
  uint8_t kind = 0;
  uint32_t blk = 0;
  uint8_t marker = 0, wide = 0;  // big string block
  uint64_t batch = 0;            // stored block
  uint32_t size = 0;             // mirror or stored block: its bytes
  // Borrowed from the data being read, not owned; ParseUndoNotes therefore copies the bytes into
  // its tables.
  const uint8_t* bytes = nullptr;
};

// Reads the next note from `r`; false when it is cut short or of no kind
// known here.
bool ReadNote(dbformat::ByteReader* r, Note* n) {
  // The prints of a write share the notes (a chunk the guard wrote).
  const uint8_t* rest = nullptr;
  // Peeks without moving the reader, because a chunk is measured from its tag onward. This has to
  // come before the ordinary fields are read, as a chunk does not begin with a kind and block
  // number.
  if (r->BytesAt(r->position(), r->remaining(), &rest) && r->remaining() > 0 &&
      (rest[0] == dbformat::kPrintChunkTag || rest[0] == dbformat::kPrintChunkExtraTag)) {
    // A length of 0 means the chunk could not be measured, which is treated like a note cut short.
    const size_t len = dbformat::PrintChunkLength(rest, r->remaining());
    n->kind = rest[0];
    return len != 0 && r->Skip(len);
  }
  // The reads below must follow the field order of the Note* writers. The heads take 7 bytes for a
  // big string block, 9 for a mirror block, 17 for a stored block and 5 for a block left alone;
  // mirror and stored notes are followed by the block's bytes.
  if (!r->U8(&n->kind) || !r->U32(&n->blk)) return false;
  switch (n->kind) {
    case kNoteBigString:
      return r->U8(&n->marker) && r->U8(&n->wide);
    case kNoteMirror:
      return r->U32(&n->size) && r->Take(n->size, &n->bytes);
    case kNoteStored:
      return r->U64(&n->batch) && r->U32(&n->size) && r->Take(n->size, &n->bytes);
    case kNoteLeftAlone:
      return true;
    // The length of an unknown kind is unknown too, so nothing after it could be located.
    default:
      return false;
  }
}

const char* OrderText(bool big) { return big ? "big-endian" : "little-endian"; }

// "converting it to big-endian; 40 of 120 blocks had been converted", the
// run having come up to `reached` (dbformat::PrintedAfterUpTo: a conversion
// whose writes prints guard counts the blocks the file shows converted, as
// its record's position is that of the last sync).
std::string Describe(const ProgressFile& record, uint64_t reached) {
  const ProgressIdentity& id = record.identity();
  const dbformat::ProgressSlot& s = record.current();
  const uint64_t unit = id.unit_size;
  // With data from 0 to 983040 and a unit of 8192 this gives 120 blocks; a `reached` of 327680 is
  // then reported as 40 of 120.
  const uint64_t total = (id.data_end - id.data_start) / unit;
  std::string text = std::string("converting it to ") + OrderText(id.operation == kOpToBig);
  if (id.in_key.len != 0) {
    text += " (key ID " +
            std::string(reinterpret_cast<const char*>(id.in_key.bytes), id.in_key.len) + ")";
  }
  text += "; ";
  // During a rollback the slot's own counters tell the progress: `done` is what has been restored
  // and `limit` what had been converted. `reached` is not used here.
  if (s.mode == dbformat::kProgressRollback) {
    text += "it was being rolled back: " + std::to_string(s.done / unit) + " of the " +
            std::to_string(s.limit / unit) + " blocks it had converted are restored";
  } else {
    text += std::to_string(reached / unit) + " of " + std::to_string(total) +
            " blocks had been converted";
  }
  return text;
}

// How a block written behind its window is kept in the chunk of the
// window's write: its bytes as they were, or (unencrypted databases) the
// sector prints of its write, from which its sectors are turned back.
// An encrypted block is kept whole: turning it back takes the key, which
// the first steps of a recovery do not have yet.
constexpr uint8_t kBehindStored = 0;
constexpr uint8_t kBehindPrinted = 1;
// Set in the count of blocks behind when each entry starts with its form;
// without it (a record of an earlier build) every entry holds the stored
// bytes, so that such a record can still be taken up.
constexpr uint32_t kBehindForms = uint32_t{1} << 31;

// A block written behind the window: its bytes before (kBehindStored), or
// the prints of its write (kBehindPrinted; decoded only when asked for).
struct BehindEntry {
  // Numbered from 1, so the block lies at (blk - 1) * BlkSiz in the file.
  uint32_t blk = 0;
  // Null when the entry holds prints; RestorePrinted picks the way to restore the block by this
  // test.
  const uint8_t* stored = nullptr;
  const uint8_t* printed = nullptr;
  size_t printed_len = 0;
};

// What the chunk of a write guarded by prints carries besides them
// (EncodeWriteExtra): the boundary bytes of each of its blocks, and the
// blocks written behind the window.
struct WriteExtra {
  uint32_t blocks = 0;
  // Points into the chunk's extra bytes, as do the entries of `behind`, so the chunk must outlive
  // this struct.
  const uint8_t* boundary = nullptr;
  std::vector<BehindEntry> behind;
};

// `any_width`: before the label is read, when the width of the boundary
// bytes (which depends on encryption) is not known yet.
bool DecodeWriteExtra(const OrderflipRun& st, const dbformat::PrintChunk& chunk, bool any_width,
                      WriteExtra* out) {
  dbformat::ByteReader r(chunk.extra.data(), chunk.extra.size());
  r.set_little_endian(true);
  uint32_t width = 0, behind = 0;
  // The block count is widened before the multiplication so that the product cannot wrap, and it
  // must account for the chunk exactly: 3 blocks of 8192 bytes need a chunk length of 24576. The
  // boundary bytes are looked at in place and then skipped.
  if (!r.U32(&out->blocks) || !r.U32(&width) || (!any_width && width != BoundaryBytesSize(st)) ||
      uint64_t{out->blocks} * st.BlkSiz != chunk.length ||
      !r.BytesAt(r.position(), size_t{out->blocks} * width, &out->boundary) ||
      !r.Skip(size_t{out->blocks} * width) || !r.U32(&behind)) {
    return false;
  }
  const bool forms = (behind & kBehindForms) != 0;
  behind &= ~kBehindForms;
  // Bounds the count by the smallest entry possible before looping on it. With forms that is 9
  // bytes: block number 4, form 1, print length 4. Without forms it is the block number and a
  // whole block.
  if (behind > r.remaining() / (forms ? 9 : 4 + st.BlkSiz)) return false;
  for (uint32_t k = 0; k < behind; ++k) {
    BehindEntry e;
    uint8_t form = kBehindStored;
    // The block number later becomes a write position, so block 1 and numbers past the last block
    // are refused here.
    if (!r.U32(&e.blk) || e.blk < 2 || e.blk > st.lastblk || (forms && !r.U8(&form))) {
      return false;
    }
    if (form == kBehindStored) {
      if (!r.Take(st.BlkSiz, &e.stored)) return false;
    } else {
      uint32_t len = 0;
      if (form != kBehindPrinted || !r.U32(&len) || !r.Take(len, &e.printed)) return false;
      e.printed_len = len;
    }
    out->behind.push_back(e);
  }
  // Bytes left over mean that the counts and the contents disagree, so the entry counts as
  // damaged.
  return r.remaining() == 0;
}

// The prints of the write of behind block `e`, checked to be those of one
// whole block at its place.
bool DecodeBehindPrints(const OrderflipRun& st, const BehindEntry& e, dbformat::PrintChunk* out) {
  // The prints carry their own file offset. Comparing it with the place of e.blk keeps prints of
  // one block from being applied to another.
  size_t used = 0;
  return dbformat::DecodePrintChunk(e.printed, e.printed_len, st.BlkSiz, out, &used) ==
             dbformat::PrintDecode::kOk &&
         used == e.printed_len && out->offset == uint64_t{e.blk - 1} * st.BlkSiz &&
         out->length == st.BlkSiz && out->extra.empty();
}

// Puts big string block `blk`, written behind its window under the prints
// in `chunk`, back as it was: each sector that shows the state after the
// write is turned back (RevertBigString, with the block's mark in
// `notes`), or taken from the record where it keeps the sector, and the
// whole block must then show the prints from before.
bool RestoreBehind(const OrderflipRun& st, uint32_t blk, const dbformat::PrintChunk& chunk,
                   const UndoNotes& notes, std::string* fail) {
  const size_t size = st.BlkSiz;
  const size_t sectors = size / dbformat::kPrintSector;
  const off_t at = static_cast<off_t>(blk - 1) * static_cast<off_t>(size);
  std::vector<uint8_t> block(size), turned(size);
  if (read_at(st.frw, block.data(), size, at) != size) {
    *fail = dbformat::SystemError("cannot read the file");
    return false;
  }
  const std::string unworkable = "block " + std::to_string(blk) +
                                 " cannot be worked out from its sectors and the record (the "
                                 "file was changed since, or is damaged)";
  std::vector<uint8_t> after(sectors, 0);
  bool changed = false;
  for (size_t i = 0; i < sectors; ++i) {
    // Every sector is classified before anything is written, so a block with a sector in neither
    // state is refused untouched.
    const dbformat::SectorState state =
        dbformat::ClassifySector(chunk, i, block.data() + i * dbformat::kPrintSector);
    if (state == dbformat::SectorState::kNeither) {
      *fail = unworkable;
      return false;
    }
    after[i] = state == dbformat::SectorState::kAfter;
    changed = changed || after[i];
  }
  // No sector shows the state after the write, so the block needs neither a note nor a write. This
  // also lets a recovery that was itself interrupted be repeated.
  if (!changed) return true;
  const auto noted = notes.big.find(blk);
  if (noted == notes.big.end()) {
    *fail = "the record holds no note of big string block " + std::to_string(blk);
    return false;
  }
  // The block may mix sectors of both states, and reverting the whole of it spoils those already
  // in the old state. The revert is therefore done on a copy, from which only the sectors marked
  // in `after` are taken.
  std::memcpy(turned.data(), block.data(), size);
  RevertBigString(st, turned.data(), noted->second.marker, noted->second.wide);
  for (size_t i = 0; i < sectors; ++i) {
    if (!after[i]) continue;
    const size_t off = i * dbformat::kPrintSector;
    const uint8_t* from = turned.data() + off;
    // A copy kept in the record takes precedence over the sector worked out by the revert.
    for (size_t k = 0; k < chunk.kept_index.size(); ++k) {
      if (chunk.kept_index[k] == i) from = chunk.kept.data() + k * dbformat::kPrintSector;
    }
    std::memcpy(block.data() + off, from, dbformat::kPrintSector);
  }
  // Checks all sectors, not just the replaced ones, against the old prints while the result is
  // still only in memory; a wrong mark or a damaged block thus never reaches the file.
  for (size_t i = 0; i < sectors; ++i) {
    const uint8_t* sector = block.data() + i * dbformat::kPrintSector;
    if (dbformat::Crc32c(sector, dbformat::kPrintSector) != chunk.before[i]) {
      *fail = unworkable;
      return false;
    }
  }
  if (write_at(st.frw, block.data(), size, at) != size) {
    *fail = dbformat::SystemError("cannot write the file");
    return false;
  }
  return true;
}

}  // namespace

// Encodes the mark that RevertBigString needs later. Block 5 with marker 2 and a nonzero `wide`
// becomes the bytes 1, 5, 0, 0, 0, 2, 1. `wide` is reduced to 0 or 1 because ParseUndoNotes
// refuses larger values.
void NoteBigString(std::vector<uint8_t>* out, uint32_t blk, uint8_t marker, int wide) {
  uint8_t e[7];
  e[0] = kNoteBigString;
  dbformat::StoreU32(e + 1, blk, true);
  e[5] = marker;
  e[6] = wide ? 1 : 0;
  out->insert(out->end(), e, e + sizeof e);
}

// Appends a 9-byte head and then the block's bytes. `len` must be the block size, or
// ParseUndoNotes will refuse the notes as a whole.
void NoteMirrorBlock(std::vector<uint8_t>* out, uint32_t blk, const unsigned char* stored,
                     size_t len) {
  uint8_t e[9];
  e[0] = kNoteMirror;
  dbformat::StoreU32(e + 1, blk, true);
  dbformat::StoreU32(e + 5, static_cast<uint32_t>(len), true);
  out->insert(out->end(), e, e + sizeof e);
  out->insert(out->end(), stored, stored + len);
}

void NoteLeftAlone(std::vector<uint8_t>* out, uint32_t blk) {
  uint8_t e[5];
  e[0] = kNoteLeftAlone;
  dbformat::StoreU32(e + 1, blk, true);
  out->insert(out->end(), e, e + sizeof e);
}

// The batch number stands before the length so that StoredOfAnotherBatch can judge the note from
// its first 13 bytes, without having the block's bytes at hand.
void NoteStoredBlock(std::vector<uint8_t>* out, uint64_t batch, uint32_t blk,
                     const unsigned char* stored, size_t len) {
  uint8_t e[17];
  e[0] = kNoteStored;
  dbformat::StoreU32(e + 1, blk, true);
  dbformat::StoreU64(e + 5, batch, true);
  dbformat::StoreU32(e + 13, static_cast<uint32_t>(len), true);
  out->insert(out->end(), e, e + sizeof e);
  out->insert(out->end(), stored, stored + len);
}

// Sorts the notes into tables by kind and steps over print chunks, which match none of the
// branches. On false, `out` may already hold the notes read before the bad one, so it should not
// be used.
bool ParseUndoNotes(const uint8_t* entries, size_t len, uint32_t block_size, uint64_t in_flight,
                    UndoNotes* out) {
  dbformat::ByteReader r(entries, len);
  r.set_little_endian(true);
  Note n;
  while (r.remaining() > 0) {
    if (!ReadNote(&r, &n)) return false;
    if (n.kind == kNoteBigString) {
      if (n.wide > 1) return false;
      // A later note for the same block does not replace the first one; the same holds for mirror
      // blocks below.
      out->big.emplace(n.blk, UndoNotes::Big{n.marker, n.wide});
    } else if (n.kind == kNoteMirror) {
      if (n.size != block_size) return false;
      out->mirror.emplace(n.blk, std::vector<uint8_t>(n.bytes, n.bytes + n.size));
    } else if (n.kind == kNoteStored) {
      if (n.size != block_size || n.blk < 2) return false;
      // Notes of other batches are still checked for form but not copied, as only the batch in
      // flight can need its stored blocks put back.
      if (n.batch == in_flight) {
        out->stored.push_back({n.batch, n.blk, std::vector<uint8_t>(n.bytes, n.bytes + n.size)});
      }
    } else if (n.kind == kNoteLeftAlone) {
      out->left_alone.insert(n.blk);
    }
  }
  return true;
}

// Copies the notes unchanged except for stored blocks of batches other than `in_flight`. Big
// string, mirror and left-alone notes carry no batch number and stay, as do print chunks.
void KeepLiveNotes(const uint8_t* entries, size_t len, uint64_t in_flight,
                   std::vector<uint8_t>* kept) {
  dbformat::ByteReader r(entries, len);
  r.set_little_endian(true);
  Note n;
  while (r.remaining() > 0) {
    const size_t start = len - r.remaining();
    if (!ReadNote(&r, &n)) {
      // Not an entry this reads: the rest is kept as it is.
      kept->insert(kept->end(), entries + start, entries + len);
      return;
    }
    if (n.kind == kNoteStored && n.batch != in_flight) continue;
    kept->insert(kept->end(), entries + start, entries + (len - r.remaining()));
  }
}

// Returns the length of the first entry, or 0 when it cannot be read. It is handed to the
// functions that walk the record's print chunks, which do not know the format of these notes.
size_t NoteLength(const uint8_t* data, size_t len) {
  dbformat::ByteReader r(data, len);
  r.set_little_endian(true);
  Note n;
  return ReadNote(&r, &n) ? r.position() : 0;
}

// False also when fewer than 13 bytes are given or the note is of another kind.
bool StoredOfAnotherBatch(const uint8_t* first, size_t len, uint64_t in_flight) {
  // The fields before a stored block's length are enough to tell.
  dbformat::ByteReader r(first, len);
  r.set_little_endian(true);
  uint8_t kind = 0;
  uint32_t blk = 0;
  uint64_t batch = 0;
  return r.U8(&kind) && kind == kNoteStored && r.U32(&blk) && r.U64(&batch) && batch != in_flight;
}

bool CompactNotesWhenDue(const OrderflipRun& st, std::string* why) {
  const uint64_t step = st.notes_step != 0 ? st.notes_step : 16 * st.record->identity().batch_max;
  const uint64_t now = st.record->notes_bytes();
  // The first call only sets the threshold. With a batch_max of 1 MiB the step is 16 MiB, so a run
  // that starts with 2 MiB of notes first compacts at 18 MiB.
  if (st.notes_compact_at == 0) st.notes_compact_at = now + step;
  if (now < st.notes_compact_at) return true;
  // Both callbacks below take this one number, so they agree on which stored blocks can go.
  const uint64_t in_flight = st.record->current().sequence;
  if (!st.record->Compact(
          [in_flight](const uint8_t* entries, size_t len, std::vector<uint8_t>* kept) {
            KeepLiveNotes(entries, len, in_flight, kept);
          },
          why,
          [in_flight](const uint8_t* first, size_t len) {
            return StoredOfAnotherBatch(first, len, in_flight);
          })) {
    return false;
  }
  // Doubling what was left keeps repeated compactions from copying a large set of live notes after
  // little growth: if 5 MiB remain and the step is 16 MiB, the next one is due at 26 MiB.
  st.notes_compact_at = 2 * st.record->notes_bytes() + step;
  return true;
}

// Loads the record and returns what to do with it. A `wanted` of kRefuse means no action was asked
// for on the command line, so the user is asked if there is a terminal. The tool and the file's
// identity are checked before any choice is offered; nothing here writes to the database.
Recovery ExamineRecord(const OrderflipRun& st, Recovery wanted, ProgressFile* record) {
  const std::string path = dbformat::ProgressRecordPath(st.dbname);
  std::string why;
  switch (record->Load(path, &why)) {
    case ProgressFile::kLoaded:
      break;
    case ProgressFile::kAbsent:
      std::printf("%s: there is no interrupted conversion to resume or roll back (no %s).\r\n",
                  st.dbname, path.c_str());
      return Recovery::kRefuse;
    case ProgressFile::kBusy:
      std::printf(
          "%s is being converted by another orderflip run now (its progress record %s is in "
          "use). Nothing was changed.\r\n",
          st.dbname, path.c_str());
      return Recovery::kRefuse;
    case ProgressFile::kDamaged:
      std::printf(
          "%s: the progress record %s cannot be used: %s.\r\nNothing was changed. Check the "
          "file (orderflip -check), then restore it from a backup or remove the record.\r\n",
          st.dbname, path.c_str(), why.c_str());
      return Recovery::kRefuse;
  }
  const ProgressIdentity& id = record->identity();
  if (id.tool != dbformat::kToolOrderflip ||
      (id.operation != kOpToBig && id.operation != kOpToLittle)) {
    std::printf(
        "%s: the progress record %s was not left by orderflip.\r\nNothing was changed; finish "
        "or undo that run with the program that left it.\r\n",
        st.dbname, path.c_str());
    return Recovery::kRefuse;
  }
  if (!dbformat::ProgressMatchesFile(id, st.frw, &why)) {
    std::printf(
        "%s: the progress record %s does not belong to this file: %s.\r\nNothing was changed. "
        "If that run is no longer wanted, remove the record.\r\n",
        st.dbname, path.c_str(), why.c_str());
    return Recovery::kRefuse;
  }
  std::printf("%s: an orderflip run that was interrupted left the progress record %s.\r\n",
              st.dbname, path.c_str());
  std::printf("That run was %s.\r\n",
              Describe(*record, dbformat::PrintedAfterUpTo(st.frw, *record, NoteLength)).c_str());
  Recovery action = wanted;
  if (action == Recovery::kRefuse) {
    if (!isatty(STDIN_FILENO)) {
      std::printf(
          "Run orderflip -resume %s to complete that run, or orderflip -rollback %s to put "
          "the file back in its old order. Nothing was changed.\r\n",
          st.dbname, st.dbname);
      return Recovery::kRefuse;
    }
    std::printf(
        "\r\n1) Resume the interrupted run\r\n2) Roll the file back to its state before "
        "it\r\n3) Quit\r\n\r\nSelect: ");
    const int answer = read_answer();
    if (answer != '1' && answer != '2') return Recovery::kQuit;
    action = answer == '1' ? Recovery::kResume : Recovery::kRollback;
  }
  // Stands after the menu so that it covers the option and the typed answer alike. Once a rollback
  // has begun, the slot counts restored blocks rather than converted ones, so the conversion
  // cannot continue from it.
  if (action == Recovery::kResume && record->current().mode == dbformat::kProgressRollback) {
    std::printf("%s: a rollback was under way; it can only be completed (-rollback).\r\n",
                st.dbname);
    return Recovery::kRefuse;
  }
  return action;
}

Status CreateRecord(OrderflipRun& st, bool to_big, uint64_t batch_max) {
  ProgressIdentity id;
  id.tool = dbformat::kToolOrderflip;
  id.operation = to_big ? kOpToBig : kOpToLittle;
  id.unit_size = st.BlkSiz;
  id.data_start = 0;
  // The cast keeps the product in 64 bits: 1048576 blocks of 8192 bytes make 8589934592, more than
  // 32 bits hold.
  id.data_end = static_cast<uint64_t>(st.lastblk) * st.BlkSiz;
  id.batch_max = batch_max;
  // The key's ID only, to name it to whoever takes the run up.
  dbformat::Label label;
  dbformat::DecodeLabel(st.labelbuf, sizeof st.labelbuf, &label);
  // The length is checked first because it sets how much is copied into the identity's key field.
  // Both keys get the same ID, as the conversion changes the byte order and not the key.
  if (st.encrypted && label.KeyIdLengthValid()) {
    id.in_key.len = static_cast<uint8_t>(label.key_id_len);
    std::memcpy(id.in_key.bytes, label.key_id.data(), label.key_id_len);
    id.out_key = id.in_key;
  }
  if (!dbformat::ProgressIdentifyFile(st.frw, &id)) {
    return Status::Fail("\r\nCannot examine %s. %s\r\n", st.dbname, cve_strerror().c_str());
  }
  const std::string path = dbformat::ProgressRecordPath(st.dbname);
  auto record = std::make_unique<ProgressFile>();
  std::string why;
  if (!record->Create(path, id, &why)) {
    return Status::Fail("\r\nError creating progress record %s: %s. Nothing was changed.\r\n",
                        path.c_str(), why.c_str());
  }
  // Handed over only once the file exists, so after a failure above st.record does not point to a
  // record that was never created.
  st.record = std::move(record);
  return Status::Ok();
}

// Called when a run ends without completing. It either keeps the record and adds advice to the
// message, or removes it, and in both cases lets go of the guard and the record.
void KeepRecord(OrderflipRun& st, std::string* message) {
  if (!st.record) return;
  std::string why;
  // The advice names the file by path, so it is given only if the open file still matches the
  // record and the path still leads to that same file. The descriptor is tested first because the
  // other two checks use it.
  if (st.frw < 0 || !dbformat::ProgressMatchesFile(st.record->identity(), st.frw, &why) ||
      !same_file(st.frw, st.dbname)) {
    st.record->Remove(&why);
  } else {
    *message += "\r\nThe progress record " + st.record->path() +
                " is kept: run orderflip -resume " + st.dbname +
                " to complete the conversion, or orderflip -rollback " + st.dbname +
                " to undo it.\r\n";
  }
  st.guard.reset();
  st.record.reset();
}

Status FinishRecord(OrderflipRun& st) {
  if (!st.record) return Status::Ok();
  std::string why;
  // The guard must finish before the record is removed, since the record is what could undo writes
  // that have not completed. On failure st.record stays set, which leaves the decision to
  // KeepRecord.
  if (!st.guard->Finish(&why)) {
    return Status::Fail("\r\nError writing %s: %s\r\n", st.dbname, why.c_str());
  }
  st.guard.reset();
  if (!st.record->Remove(&why)) {
    // Copied before the reset, as the message needs the path after the record object is gone.
    const std::string path = st.record->path();
    st.record.reset();
    return Status::Fail("\r\nError removing progress record %s: %s\r\n", path.c_str(), why.c_str());
  }
  st.record.reset();
  return Status::Ok();
}

// Writes the old bytes of the batch in flight back over whatever reached the file. The same bytes
// go to the same places each time, so an interrupted restore can simply be run again.
Status RestoreBatch(OrderflipRun& st, const UndoNotes& notes) {
  const dbformat::ProgressSlot& s = st.record->current();
  bool ok = true;
  for (const UndoNotes::Stored& b : notes.stored) {
    if (b.batch != s.sequence) continue;
    const off_t at = static_cast<off_t>(b.blk - 1) * static_cast<off_t>(b.bytes.size());
    // After one failed write, `ok` keeps the later ones from being tried.
    ok = ok && write_at(st.frw, b.bytes.data(), b.bytes.size(), at) == b.bytes.size();
  }
  if (s.batch_length > 0) {
    ok = ok && write_at(st.frw, st.record->batch().data(), s.batch_length,
                        static_cast<off_t>(s.batch_offset)) == s.batch_length;
  }
  // Success is reported only after the sync, so a caller can rely on the old blocks being on disk.
  if (!ok || fdatasync(st.frw) != 0) {
    return Status::Fail("\r\nError restoring the blocks of the interrupted batch. %s\r\n",
                        cve_strerror().c_str());
  }
  return Status::Ok();
}

// Returns whether a pending record was found and reported. It works from the file's name alone, so
// the database need not be open.
bool ReportPendingRecord(const char* name) {
  ProgressFile record;
  const dbformat::PendingProgress look =
      dbformat::LookAtPendingProgress(name, dbformat::kToolOrderflip, &record);
  if (look.kind == dbformat::PendingProgress::kNone) return false;
  if (look.kind == dbformat::PendingProgress::kOther) {
    std::printf("%s\r\n", look.warning.c_str());
    return true;
  }
  std::printf("Warning: a progress record %s is pending: an orderflip run was %s.\r\n",
              record.path().c_str(),
              Describe(record, dbformat::PrintedAfterUpTo(name, record, NoteLength)).c_str());
  std::printf("Complete that run with orderflip -resume, or undo it with orderflip -rollback.\r\n");
  return true;
}

// Writes what DecodeWriteExtra reads, in the same order: block count, boundary width, boundary
// bytes, then the blocks behind. The range is half open: lo 2 and hi 5 with a width of 16 give a
// count of 3 and 48 bytes, starting at offset 32. The blocks behind are written in full number
// whatever the range.
void EncodeWriteExtra(const OrderflipRun& st, const BlockWindow& w, size_t lo, size_t hi,
                      std::vector<uint8_t>* out) {
  const size_t width = BoundaryBytesSize(st);
  uint8_t word[4];
  dbformat::StoreU32(word, static_cast<uint32_t>(hi - lo), true);
  out->insert(out->end(), word, word + 4);
  dbformat::StoreU32(word, static_cast<uint32_t>(width), true);
  out->insert(out->end(), word, word + 4);
  out->insert(out->end(), w.boundary.begin() + lo * width, w.boundary.begin() + hi * width);
  // Two blocks behind are stored as 0x80000002; the top bit tells the reader that a form byte
  // follows each block number.
  dbformat::StoreU32(word, static_cast<uint32_t>(w.behind.size()) | kBehindForms, true);
  out->insert(out->end(), word, word + 4);
  std::vector<uint8_t> prints;
  for (const BlockWindow::Behind& b : w.behind) {
    dbformat::StoreU32(word, b.blk, true);
    out->insert(out->end(), word, word + 4);
    if (st.encrypted) {
      out->push_back(kBehindStored);
      out->insert(out->end(), b.stored.begin(), b.stored.end());
      continue;
    }
    // Most of a big string block is the same in either order: its prints
    // and the few sectors they cannot tell apart take a fraction of it.
    prints.clear();
    // Given the block's absolute place in the file, which DecodeBehindPrints compares with the
    // block number on the way back.
    dbformat::EncodePrintChunk(uint64_t{b.blk - 1} * st.BlkSiz, b.stored.data(), b.converted.data(),
                               st.BlkSiz, &prints);
    out->push_back(kBehindPrinted);
    dbformat::StoreU32(word, static_cast<uint32_t>(prints.size()), true);
    out->insert(out->end(), word, word + 4);
    out->insert(out->end(), prints.begin(), prints.end());
  }
}

// Puts back blocks written since the last sync. With `whole_only` it handles the blocks behind the
// window and units whose changed sectors are all kept in the record, which takes neither label nor
// key; st.BlkSiz and st.lastblk must be set even so. Without it, the remaining units are worked
// out from their mixed sectors, which needs the label's settings and, if encrypted, the key.
Status RestorePrinted(OrderflipRun& st, bool whole_only, const UndoNotes& notes) {
  const ProgressFile& record = *st.record;
  const size_t size = st.BlkSiz;
  const size_t sectors = size / dbformat::kPrintSector;
  std::string why;
  bool ok = true;
  if (whole_only) {
    ok = dbformat::VisitPrintChunks(
        record,
        [&](const dbformat::PrintChunk& chunk, std::string* fail) {
          WriteExtra extra;
          if (chunk.extra.empty()) return true;
          if (!DecodeWriteExtra(st, chunk, true, &extra)) {
            *fail = "its notes hold a damaged entry";
            return false;
          }
          for (const BehindEntry& e : extra.behind) {
            if (e.stored == nullptr) {
              dbformat::PrintChunk prints;
              if (!DecodeBehindPrints(st, e, &prints)) {
                *fail = "its notes hold a damaged entry";
                return false;
              }
              if (!RestoreBehind(st, e.blk, prints, notes, fail)) return false;
            } else if (write_at(st.frw, e.stored, size, static_cast<off_t>(e.blk - 1) * size) !=
                       size) {
              *fail = dbformat::SystemError("cannot write the file");
              return false;
            }
          }
          return true;
        },
        &why, NoteLength);
  }
  std::vector<uint8_t> mixed(size), before(size), after(size);
  std::unique_ptr<bool[]> before_sector(new bool[sectors]);
  // Called for one block of a chunk at a time, with a flag for each sector that is still in its
  // old state.
  auto restore = [&](const dbformat::PrintChunk& chunk, uint64_t at, uint8_t* unit,
                     const bool* is_before, std::string* fail) {
    // Turns the block's place into a sector index within the chunk, whose prints and kept copies
    // are numbered from its start: the third block of a chunk begins at 2 * sectors.
    const size_t first = (at - chunk.offset) / dbformat::kPrintSector;
    bool changed = false, kept = true;
    for (size_t i = 0; i < sectors; ++i) {
      if (is_before[i]) continue;
      changed = true;
      // One changed sector without a copy is enough to clear `kept`, and the whole block must then
      // be worked out.
      kept = kept && std::find(chunk.kept_index.begin(), chunk.kept_index.end(), first + i) !=
                         chunk.kept_index.end();
    }
    // Each pass takes only its own sort of block: the first those with `kept` set, the second
    // those without.
    if (!changed || (kept != whole_only)) return true;
    const uint32_t blk = static_cast<uint32_t>(at / size + 1);
    if (kept) {
      // Starts from the block as found, so that sectors without a copy, all still in their old
      // state, are carried over.
      std::memcpy(before.data(), unit, size);
      for (size_t k = 0; k < chunk.kept_index.size(); ++k) {
        const size_t i = chunk.kept_index[k];
        if (i >= first && i < first + sectors) {
          std::memcpy(before.data() + (i - first) * dbformat::kPrintSector,
                      chunk.kept.data() + k * dbformat::kPrintSector, dbformat::kPrintSector);
        }
      }
    } else {
      WriteExtra extra;
      if (!DecodeWriteExtra(st, chunk, false, &extra)) {
        *fail = "its notes hold a damaged entry";
        return false;
      }
      std::memcpy(mixed.data(), unit, size);
      // Block 1 is used as it lies in the file. Other blocks of an encrypted database are
      // decrypted for the rebuild and encrypted again afterwards, because the prints were taken of
      // the bytes as stored.
      if (st.encrypted && blk > 1) DecryptBlockInPlace(st, mixed.data(), blk);
      std::copy(is_before, is_before + sectors, before_sector.get());
      const size_t index = (at - chunk.offset) / size;
      // Having no note is not yet an error, as most kinds of block have none; RebuildMixedBlock
      // gets a null pointer and its failure is what reports a missing one.
      const auto noted = notes.big.find(blk);
      if (!RebuildMixedBlock(st, blk, mixed.data(), before_sector.get(),
                             extra.boundary + index * BoundaryBytesSize(st),
                             noted != notes.big.end() ? &noted->second : nullptr, before.data(),
                             after.data())) {
        *fail = "the record holds no note of big string block " + std::to_string(blk);
        return false;
      }
      if (st.encrypted && blk > 1) {
        EncryptBlockInPlace(st, before.data(), blk);
        EncryptBlockInPlace(st, after.data(), blk);
      }
      // Both states as worked out must show the prints of the write.
      for (size_t i = 0; i < sectors; ++i) {
        // The new state is never written; it is worked out so that a wrong rebuild shows up in
        // either set of prints before the file is touched.
        const size_t off = i * dbformat::kPrintSector;
        if (dbformat::Crc32c(before.data() + off, dbformat::kPrintSector) !=
                chunk.before[first + i] ||
            dbformat::Crc32c(after.data() + off, dbformat::kPrintSector) !=
                chunk.after[first + i]) {
          *fail = "block " + std::to_string(blk) +
                  " cannot be worked out from its sectors and the record (the file was changed "
                  "since, or is damaged)";
          return false;
        }
      }
    }
    if (write_at(st.frw, before.data(), size, static_cast<off_t>(at)) != size) {
      *fail = dbformat::SystemError("cannot write the file");
      return false;
    }
    return true;
  };
  // Skipped when restoring the blocks behind has failed, so that `why` keeps the first reason.
  ok = ok && dbformat::VisitPrintedUnits(st.frw, record, restore, &why, NoteLength);
  // These buffers may hold decrypted contents. They are wiped on failure too, with a call that the
  // compiler may not drop as a dead store.
  explicit_bzero(mixed.data(), size);
  explicit_bzero(before.data(), size);
  explicit_bzero(after.data(), size);
  if (ok && fdatasync(st.frw) != 0) {
    ok = false;
    why = dbformat::SystemError("cannot sync the file");
  }
  if (!ok) {
    return Status::Fail(
        "\r\nThe blocks written since %s was last synced cannot be put back as they were: "
        "%s.\r\n",
        st.dbname, why.c_str());
  }
  return Status::Ok();
}
