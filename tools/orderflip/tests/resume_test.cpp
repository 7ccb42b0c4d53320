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

}  // namespace
