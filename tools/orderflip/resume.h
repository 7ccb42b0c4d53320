// orderflip's progress record (FILE.progress, see progress_file.h): what a
// conversion in place keeps beside the file so that an interrupted run can
// be completed (-resume) or undone (-rollback), the notes it adds for the
// undoing, and what a later run tells the user about a record it finds.
#ifndef ZAN_TOOLS_ORDERFLIP_RESUME_H_
#define ZAN_TOOLS_ORDERFLIP_RESUME_H_

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mixed_block.h"
#include "ofstate.h"
#include "progress_file.h"

// The record's operation: the order the file is converted to.
inline constexpr uint8_t kOpToBig = 1;
inline constexpr uint8_t kOpToLittle = 2;

// What converting changed beyond what converting back restores: the marker
// of each big string block it converted (the byte before), and the bytes of
// each mirror information block as stored before (a version step is not
// undone by converting back).
struct UndoNotes {
  using Big = BigStringNote;
  std::map<uint32_t, Big> big;
  std::map<uint32_t, std::vector<uint8_t>> mirror;
  // Big string blocks written with a batch other than their own, as stored
  // before: the sequence of the record's state that protects their writes,
  // the block, its bytes.
  struct Stored {
    uint64_t batch;
    uint32_t blk;
    std::vector<uint8_t> bytes;
  };
  std::vector<Stored> stored;
  // Bad blocks the conversion left as they were.
  std::set<uint32_t> left_alone;
};

// Adds a note to `out` (the notes of one window).
void NoteBigString(std::vector<uint8_t>* out, uint32_t blk, uint8_t marker, int wide);
void NoteMirrorBlock(std::vector<uint8_t>* out, uint32_t blk, const unsigned char* stored,
                     size_t len);

void NoteLeftAlone(std::vector<uint8_t>* out, uint32_t blk);
void NoteStoredBlock(std::vector<uint8_t>* out, uint64_t batch, uint32_t blk,
                     const unsigned char* stored, size_t len);

// Adds the `len` bytes of notes at `entries` (whole entries: one chunk of a
// record's notes) to *out; false when they do not parse or a mirror block's
// bytes are not `block_size` long. The first note of a block holds. Of the
// stored blocks only those of the state `in_flight` are kept: the others
// belong to batches that were made durable, and a long run has one for
// every big string block it reached from behind.
bool ParseUndoNotes(const uint8_t* entries, size_t len, uint32_t block_size, uint64_t in_flight,
                    UndoNotes* out);

// Appends the `len` bytes of notes at `entries` (whole entries) to *kept,
// without the stored blocks of batches other than `in_flight`'s: those
// batches are on disk, and nothing reads their stored blocks again.
void KeepLiveNotes(const uint8_t* entries, size_t len, uint64_t in_flight,
                   std::vector<uint8_t>* kept);

// The length of the note (or print chunk) at the start of the `len` bytes
// at `data`; 0 when they do not start with a whole one.
size_t NoteLength(const uint8_t* data, size_t len);

// Whether a chunk of notes that starts with the `len` bytes at `first` is
// made of stored blocks of a batch other than `in_flight`'s. A chunk that
// starts with a stored block holds stored blocks of one batch only (every
// writer of notes puts them in a chunk after the others), so such a chunk
// can be dropped unread.
bool StoredOfAnotherBatch(const uint8_t* first, size_t len, uint64_t in_flight);

// Keeps the record's notes from growing with the run: once they pass a
// bound (a few batches, then twice what the last compaction kept), the
// record is written anew with only the notes that are still live. False,
// with the reason in *why, when that failed: nothing more may be written.
bool CompactNotesWhenDue(const OrderflipRun& st, std::string* why);

// What to do about a record found beside the file.
enum class Recovery { kResume, kRollback, kQuit, kRefuse };

// Loads the record beside st.dbname into *record, checks that orderflip left
// it for this file (open as st.frw), reports it and settles what to do:
// `wanted` (kResume or kRollback from the command line), or, when
// `wanted` is kRefuse, the choice at the terminal when standard input is
// one, else the refusal. The reason of a refusal has been printed.
Recovery ExamineRecord(const OrderflipRun& st, Recovery wanted, dbformat::ProgressFile* record);

// Creates the record for a fresh conversion of st.dbname to `to_big`; the
// failure's message is in the status.
Status CreateRecord(OrderflipRun& st, bool to_big, uint64_t batch_max);

// After a failed run: the record stays for -resume or -rollback (the user is
// told), unless the file no longer matches it (cut short, replaced): then it
// is removed, since it could serve neither.
void KeepRecord(OrderflipRun& st, std::string* message);

// After the last write: makes the file durable and removes the record.
Status FinishRecord(OrderflipRun& st);

// Writes the original bytes of the batch in flight back, with those of the
// big string blocks written with it (from `notes`), and makes them durable.
Status RestoreBatch(OrderflipRun& st, const UndoNotes& notes);

// With writes guarded by sector prints: appends to *out what the chunk of
// the write of slots [lo, hi) of `w` carries besides the prints, namely
// the bytes around each block's inner sector boundaries and the blocks
// written behind the window: as they were in an encrypted database, else
// by the sector prints of their writes.
void EncodeWriteExtra(const OrderflipRun& st, const BlockWindow& w, size_t lo, size_t hi,
                      std::vector<uint8_t>* out);

// Puts back, as they were before the pass that was interrupted, the blocks
// that writes guarded by sector prints may have left changed since the
// file was last synced, and makes them durable. `whole_only`: the blocks
// written behind their window (big string blocks, turned back sector by
// sector where the record holds their prints) and those the record kept
// whole, which needs no key (the label among them); otherwise every other block, worked
// out from its sectors (mixed_block.h) with the database key, the marks of
// the big string blocks in `notes`, and checked against its prints.
// st.srcbig must be the order of the blocks before that pass.
Status RestorePrinted(OrderflipRun& st, bool whole_only, const UndoNotes& notes);

// The lines -check prints about a record beside `name` (nothing when there
// is none); true when one is there.
bool ReportPendingRecord(const char* name);

#endif  // ZAN_TOOLS_ORDERFLIP_RESUME_H_
