// The undo notes of orderflip's progress record, read back chunk by chunk.
#include "resume.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

}  // namespace
