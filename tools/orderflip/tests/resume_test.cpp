// The undo notes of orderflip's progress record, read back chunk by chunk.
#include "resume.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "print_notes.h"

namespace {

TEST(UndoNotes, KeepOnlyTheStoredBlocksOfTheBatchInFlight) {
  const std::vector<uint8_t> old_bytes(4096, 0x11), older_bytes(4096, 0x22);
  const std::vector<uint8_t> mirror(4096, 0x33);
  std::vector<uint8_t> first, second;
  NoteBigString(&first, 40, 0x00, 1);
  NoteStoredBlock(&first, 6, 40, older_bytes.data(), older_bytes.size());  // a batch made durable
  NoteMirrorBlock(&first, 9, mirror.data(), mirror.size());
  NoteBigString(&second, 40, 0x5A, 0);  // the first note of a block holds
  NoteStoredBlock(&second, 7, 41, old_bytes.data(), old_bytes.size());
  NoteLeftAlone(&second, 50);

  UndoNotes notes;
  ASSERT_TRUE(ParseUndoNotes(first.data(), first.size(), 4096, 7, &notes));
  ASSERT_TRUE(ParseUndoNotes(second.data(), second.size(), 4096, 7, &notes));
  ASSERT_EQ(notes.stored.size(), 1u);
  EXPECT_EQ(notes.stored[0].batch, 7u);
  EXPECT_EQ(notes.stored[0].blk, 41u);
  EXPECT_EQ(notes.stored[0].bytes, old_bytes);
  ASSERT_EQ(notes.big.count(40), 1u);
  EXPECT_EQ(notes.big.at(40).marker, 0x00);
  EXPECT_EQ(notes.big.at(40).wide, 1);
  EXPECT_EQ(notes.mirror.at(9), mirror);
  EXPECT_EQ(notes.left_alone.count(50), 1u);

  // A chunk cut inside an entry, or a stored block of another size, does not
  // parse.
  UndoNotes cut;
  EXPECT_FALSE(ParseUndoNotes(first.data(), first.size() - 1, 4096, 7, &cut));
  UndoNotes other_size;
  EXPECT_FALSE(ParseUndoNotes(second.data(), second.size(), 2048, 7, &other_size));
}

// Compacting the record keeps every note but the stored blocks of batches
// that are on disk; what it cannot read is kept as it is.
TEST(UndoNotes, LiveNotesAreAllButTheStoredBlocksOfDurableBatches) {
  const std::vector<uint8_t> old_bytes(4096, 0x11), mirror(4096, 0x33);
  std::vector<uint8_t> notes, expected;
  NoteStoredBlock(&notes, 6, 40, old_bytes.data(), old_bytes.size());
  NoteBigString(&notes, 40, 0x00, 1);
  NoteBigString(&expected, 40, 0x00, 1);
  NoteMirrorBlock(&notes, 9, mirror.data(), mirror.size());
  NoteMirrorBlock(&expected, 9, mirror.data(), mirror.size());
  NoteStoredBlock(&notes, 7, 41, old_bytes.data(), old_bytes.size());
  NoteStoredBlock(&expected, 7, 41, old_bytes.data(), old_bytes.size());
  NoteLeftAlone(&notes, 50);
  NoteLeftAlone(&expected, 50);
  NoteStoredBlock(&notes, 5, 42, old_bytes.data(), old_bytes.size());
  std::vector<uint8_t> kept;
  KeepLiveNotes(notes.data(), notes.size(), 7, &kept);
  EXPECT_EQ(kept, expected);

  const std::vector<uint8_t> unknown = {0x7F, 1, 2, 3};
  notes.insert(notes.end(), unknown.begin(), unknown.end());
  expected.insert(expected.end(), unknown.begin(), unknown.end());
  kept.clear();
  KeepLiveNotes(notes.data(), notes.size(), 7, &kept);
  EXPECT_EQ(kept, expected);
}

// With writes guarded by prints, the guard's chunks share the notes with
// the run's own entries (a compaction gathers both into one chunk): each
// side passes over the other's.
TEST(UndoNotes, PrintChunksAmongTheNotesArePassedOver) {
  const std::vector<uint8_t> before(1024, 0x11), after(1024, 0x22), extra(40, 0x33);
  const bool keep_whole[2] = {false, true};
  std::vector<uint8_t> notes, print;
  NoteBigString(&notes, 40, 0x00, 1);
  const size_t first = notes.size();
  dbformat::EncodePrintChunk(4096, before.data(), after.data(), before.size(), &print, nullptr,
                             nullptr, keep_whole, extra.data(), extra.size());
  notes.insert(notes.end(), print.begin(), print.end());
  NoteLeftAlone(&notes, 50);

  EXPECT_EQ(NoteLength(notes.data(), notes.size()), first);
  EXPECT_EQ(NoteLength(notes.data() + first, notes.size() - first), print.size());
  EXPECT_EQ(NoteLength(notes.data() + first, print.size() - 1), 0u) << "a chunk cut short";
  UndoNotes parsed;
  ASSERT_TRUE(ParseUndoNotes(notes.data(), notes.size(), 4096, 7, &parsed));
  EXPECT_EQ(parsed.big.count(40), 1u);
  EXPECT_EQ(parsed.left_alone.count(50), 1u);
  std::vector<uint8_t> kept;
  KeepLiveNotes(notes.data(), notes.size(), 7, &kept);
  EXPECT_EQ(kept, notes);

  // The chunk itself: the sector asked for kept whole, and the writer's
  // bytes.
  dbformat::PrintChunk chunk;
  size_t used = 0;
  ASSERT_EQ(dbformat::DecodePrintChunk(print.data(), print.size(), 1024, &chunk, &used),
            dbformat::PrintDecode::kOk);
  EXPECT_EQ(used, print.size());
  EXPECT_EQ(chunk.kept_index, std::vector<uint32_t>{1});
  EXPECT_EQ(chunk.extra, extra);
  EXPECT_EQ(dbformat::ClassifySector(chunk, 1, before.data() + 512),
            dbformat::SectorState::kBefore);
  EXPECT_EQ(dbformat::ClassifySector(chunk, 1, after.data() + 512), dbformat::SectorState::kAfter);
}

}  // namespace
