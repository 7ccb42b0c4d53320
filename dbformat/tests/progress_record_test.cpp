// The progress record: its parts decode only when whole and in range, the
// file keeps the last state that was written whole, and the guard copies a
// batch's original bytes into it before the batch is written, or the prints
// of its sectors, from which any mix of written and unwritten sectors is
// taken back.
#include "progress_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "block_iv.h"
#include "byte_order.h"
#include "print_notes.h"
#include "print_restore.h"
#include "progress_file.h"
#include "progress_guard.h"

namespace dbformat {
namespace {

ProgressIdentity SampleIdentity() {
  ProgressIdentity id;
  id.tool = kToolBlockseal;
  id.operation = 0x13;
  id.device = 0x0102030405060708ull;
  id.inode = 99;
  id.size = 40960;
  id.unit_size = 4096;
  id.data_start = 4096;
  id.data_end = 40960;
  id.aux = 2048;
  id.in_key.len = 3;
  std::memcpy(id.in_key.bytes, "old", 3);
  id.out_key.len = 63;
  std::memset(id.out_key.bytes, 'n', 63);
  id.batch_max = 10000;
  id.head.assign(4096, 0x5A);
  return id;
}

ProgressSlot SampleSlot() {
  ProgressSlot s;
  s.sequence = 7;
  s.mode = kProgressRollback;
  s.done = 8192;
  s.limit = 20480;
  s.batch_offset = 8192;
  s.batch_length = 10000;
  return s;
}

TEST(ProgressRecord, PartsRoundTrip) {
  const ProgressIdentity id = SampleIdentity();
  uint8_t block[kProgressBlock];
  EncodeProgressIdentity(id, block);
  ProgressIdentity got;
  size_t head_len = 0;
  uint64_t head_sum = 0;
  std::string why;
  ASSERT_TRUE(DecodeProgressIdentity(block, sizeof block, &got, &head_len, &head_sum, &why)) << why;
  EXPECT_EQ(got.operation, id.operation);
  EXPECT_EQ(got.device, id.device);
  EXPECT_EQ(got.data_end, id.data_end);
  EXPECT_EQ(got.aux, id.aux);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got.out_key.bytes), got.out_key.len),
            std::string(63, 'n'));
  EXPECT_EQ(head_len, id.head.size());
  EXPECT_EQ(head_sum, ProgressChecksum(id.head.data(), id.head.size()));

  const ProgressSlot slot = SampleSlot();
  EncodeProgressSlot(slot, 1234, block);
  ProgressSlot got_slot;
  uint64_t data_sum = 0;
  ASSERT_TRUE(DecodeProgressSlot(block, sizeof block, id, &got_slot, &data_sum, &why)) << why;
  EXPECT_EQ(got_slot.sequence, 7u);
  EXPECT_EQ(got_slot.mode, kProgressRollback);
  EXPECT_EQ(got_slot.limit, 20480u);
  EXPECT_EQ(got_slot.batch_length, 10000u);
  EXPECT_EQ(data_sum, 1234u);
}

// Any changed byte of either part, or a part cut short, is refused.
TEST(ProgressRecord, DamageIsRefused) {
  const ProgressIdentity id = SampleIdentity();
  uint8_t identity[kProgressBlock], slot[kProgressBlock];
  EncodeProgressIdentity(id, identity);
  EncodeProgressSlot(SampleSlot(), 1, slot);
  ProgressIdentity got;
  ProgressSlot got_slot;
  size_t head_len;
  uint64_t sum;
  std::string why;
  // Every byte up to each part's checksum (218 and 69 bytes).
  for (size_t at = 0; at < 218; ++at) {
    uint8_t copy[kProgressBlock];
    std::memcpy(copy, identity, sizeof copy);
    copy[at] ^= 0x10;
    EXPECT_FALSE(DecodeProgressIdentity(copy, sizeof copy, &got, &head_len, &sum, &why))
        << "identity byte " << at;
    std::memcpy(copy, slot, sizeof copy);
    copy[at % 69] ^= 0x01;
    EXPECT_FALSE(DecodeProgressSlot(copy, sizeof copy, id, &got_slot, &sum, &why))
        << "slot byte " << at % 69;
  }
  EXPECT_FALSE(DecodeProgressIdentity(identity, 100, &got, &head_len, &sum, &why));
  EXPECT_FALSE(DecodeProgressSlot(slot, 40, id, &got_slot, &sum, &why));
  EXPECT_FALSE(DecodeProgressIdentity(nullptr, 0, &got, &head_len, &sum, &why));
}

// Well-formed parts whose values cannot describe the file are refused too.
TEST(ProgressRecord, ValuesOutOfRangeAreRefused) {
  struct IdentityCase {
    const char* what;
    void (*change)(ProgressIdentity*);
  };
  const IdentityCase identities[] = {
      {"unit size 0", [](ProgressIdentity* id) { id->unit_size = 0; }},
      {"unit size too large", [](ProgressIdentity* id) { id->unit_size = 131072; }},
      {"data past the file", [](ProgressIdentity* id) { id->data_end = id->size + 1; }},
      {"data start after end", [](ProgressIdentity* id) { id->data_start = id->data_end + 1; }},
      {"no batch room", [](ProgressIdentity* id) { id->batch_max = 0; }},
      {"huge batch", [](ProgressIdentity* id) { id->batch_max = kProgressMaxBatch + 1; }},
      {"key ID too long", [](ProgressIdentity* id) { id->in_key.len = 64; }},
      {"head past the file", [](ProgressIdentity* id) { id->size = id->data_end = 100; }},
  };
  for (const IdentityCase& c : identities) {
    ProgressIdentity id = SampleIdentity();
    c.change(&id);
    uint8_t block[kProgressBlock];
    EncodeProgressIdentity(id, block);
    ProgressIdentity got;
    size_t head_len;
    uint64_t sum;
    std::string why;
    EXPECT_FALSE(DecodeProgressIdentity(block, sizeof block, &got, &head_len, &sum, &why))
        << c.what;
  }
  struct SlotCase {
    const char* what;
    void (*change)(ProgressSlot*);
  };
  const SlotCase slots[] = {
      {"sequence 0", [](ProgressSlot* s) { s->sequence = 0; }},
      {"unknown mode", [](ProgressSlot* s) { s->mode = 3; }},
      {"batch larger than its room", [](ProgressSlot* s) { s->batch_length = 10001; }},
      {"batch past the file", [](ProgressSlot* s) { s->batch_offset = 40000; }},
      {"batch in the head", [](ProgressSlot* s) { s->batch_offset = 0; }},
      {"batch offset overflowing", [](ProgressSlot* s) { s->batch_offset = ~0ull - 5; }},
      {"rollback past its limit", [](ProgressSlot* s) { s->done = s->limit + 4096; }},
      {"limit past the file", [](ProgressSlot* s) { s->limit = 1u << 30; }},
  };
  for (const SlotCase& c : slots) {
    ProgressSlot s = SampleSlot();
    c.change(&s);
    uint8_t block[kProgressBlock];
    EncodeProgressSlot(s, 0, block);
    ProgressSlot got;
    uint64_t sum;
    std::string why;
    EXPECT_FALSE(DecodeProgressSlot(block, sizeof block, SampleIdentity(), &got, &sum, &why))
        << c.what;
  }
}

// The record's current slot and batch as stored, read without taking the
// record over (its creator holds it).
bool PeekCurrent(const std::string& path, const ProgressIdentity& id, ProgressSlot* slot,
                 std::vector<uint8_t>* data) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool found = false;
  for (int index = 0; index < 2; ++index) {
    uint8_t block[kProgressBlock];
    ProgressSlot s;
    uint64_t sum = 0;
    std::string why;
    const off_t at = static_cast<off_t>(ProgressSlotOffset(id, index));
    if (pread(fd, block, sizeof block, at) != static_cast<ssize_t>(sizeof block) ||
        !DecodeProgressSlot(block, sizeof block, id, &s, &sum, &why) ||
        (found && s.sequence < slot->sequence))
      continue;
    data->resize(s.batch_length);
    if (pread(fd, data->data(), data->size(), at + static_cast<off_t>(kProgressBlock)) !=
            static_cast<ssize_t>(data->size()) ||
        ProgressChecksum(data->data(), data->size()) != sum)
      continue;
    *slot = s;
    found = true;
  }
  close(fd);
  return found;
}

// The notes a loaded record vouches for, its chunks one after the other.
std::vector<uint8_t> Notes(const ProgressFile& record) {
  std::vector<uint8_t> all;
  std::string why;
  EXPECT_TRUE(record.ReadNotes(
      [&](const uint8_t* entries, size_t len) {
        all.insert(all.end(), entries, entries + len);
        return true;
      },
      &why))
      << why;
  return all;
}

class ProgressFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/progress_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/QUARN.DAT";
    content_.resize(40960);
    for (size_t i = 0; i < content_.size(); ++i)
      content_[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    fd_ = open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(pwrite(fd_, content_.data(), content_.size(), 0), 40960);
  }
  void TearDown() override {
    close(fd_);
    unlink(file_.c_str());
    unlink(ProgressRecordPath(file_).c_str());
    rmdir(dir_.c_str());
  }
  ProgressIdentity Identity() {
    ProgressIdentity id = SampleIdentity();
    EXPECT_TRUE(ProgressIdentifyFile(fd_, &id));
    id.head.assign(content_.begin(), content_.begin() + 4096);
    return id;
  }
  std::string dir_, file_;
  std::vector<uint8_t> content_;
  int fd_ = -1;
};

TEST_F(ProgressFileTest, KeepsTheLastWholeState) {
  const std::string path = ProgressRecordPath(file_);
  EXPECT_EQ(path, file_ + ".progress");
  std::string why;
  {
    ProgressFile record;
    ASSERT_TRUE(record.Create(path, Identity(), &why)) << why;
    ProgressFile again;
    EXPECT_FALSE(again.Create(path, Identity(), &why)) << "a second record for the same file";
    ProgressSlot next;
    next.done = 4096;
    next.batch_offset = 4096;
    next.batch_length = 10000;
    ASSERT_TRUE(record.Advance(next, content_.data() + 4096, &why)) << why;
    next.done = next.batch_offset = 14096;
    next.batch_length = 5000;
    ASSERT_TRUE(record.Advance(next, content_.data() + 14096, &why)) << why;
  }
  auto loaded = std::make_unique<ProgressFile>();
  ASSERT_EQ(loaded->Load(path, &why), ProgressFile::kLoaded) << why;
  EXPECT_EQ(ProgressFile().Load(path, &why), ProgressFile::kBusy) << "held by whoever loaded it";
  EXPECT_TRUE(ProgressMatchesFile(loaded->identity(), fd_, &why)) << why;
  EXPECT_EQ(loaded->current().sequence, 3u);
  EXPECT_EQ(loaded->current().done, 14096u);
  ASSERT_EQ(loaded->batch().size(), 5000u);
  EXPECT_EQ(std::memcmp(loaded->batch().data(), content_.data() + 14096, 5000), 0);
  EXPECT_TRUE(loaded->identity().head ==
              std::vector<uint8_t>(content_.begin(), content_.begin() + 4096));

  // The newer slot torn (its data no longer what its header vouches for):
  // the older state is in force.
  const ProgressIdentity id = loaded->identity();
  loaded.reset();
  const int rfd = open(path.c_str(), O_RDWR);
  ASSERT_GE(rfd, 0);
  const uint8_t junk[16] = {1, 2, 3};
  ASSERT_EQ(pwrite(rfd, junk, sizeof junk, ProgressSlotOffset(id, 0) + kProgressBlock + 100), 16);
  {
    ProgressFile older;
    ASSERT_EQ(older.Load(path, &why), ProgressFile::kLoaded) << why;
    EXPECT_EQ(older.current().sequence, 2u);
    EXPECT_EQ(older.current().batch_length, 10000u);
  }
  // Both torn: nothing can be trusted.
  ASSERT_EQ(pwrite(rfd, junk, sizeof junk, ProgressSlotOffset(id, 1) + 8), 16);
  EXPECT_EQ(ProgressFile().Load(path, &why), ProgressFile::kDamaged);
  // Its copy of the head damaged.
  ASSERT_EQ(pwrite(rfd, junk, sizeof junk, kProgressBlock + 5), 16);
  EXPECT_EQ(ProgressFile().Load(path, &why), ProgressFile::kDamaged);
  close(rfd);

  // The file grown since: the record no longer belongs to it.
  ASSERT_EQ(ftruncate(fd_, 45056), 0);
  EXPECT_FALSE(ProgressMatchesFile(id, fd_, &why));
  EXPECT_NE(why.find("size changed"), std::string::npos) << why;
}

// Notes count from the state made current after them, chunk by chunk; a
// state whose notes were torn is not in force, the one before it is.
TEST_F(ProgressFileTest, NotesComeWithTheStateThatVouchesForThem) {
  const std::string path = ProgressRecordPath(file_);
  std::string why;
  const std::vector<uint8_t> first = {1, 2, 3, 4, 5};
  const std::vector<uint8_t> second(70000, 9);  // past the first reserved step
  {
    ProgressFile record;
    ASSERT_TRUE(record.Create(path, Identity(), &why)) << why;
    ASSERT_TRUE(record.AppendNotes(first.data(), first.size(), &why)) << why;
    ProgressSlot next;
    next.done = 4096;
    ASSERT_TRUE(record.Advance(next, nullptr, &why)) << why;
    ASSERT_TRUE(record.AppendNotes(second.data(), second.size(), &why)) << why;
    // Not yet vouched for: a crash now leaves only the first chunk.
  }
  std::vector<uint8_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  ProgressIdentity id;
  {
    ProgressFile record;
    ASSERT_EQ(record.Load(path, &why), ProgressFile::kLoaded) << why;
    EXPECT_TRUE(Notes(record) == first);
    id = record.identity();
    ASSERT_TRUE(record.AppendNotes(second.data(), second.size(), &why)) << why;
    ProgressSlot next;
    next.done = 8192;
    ASSERT_TRUE(record.Advance(next, nullptr, &why)) << why;
  }
  {
    ProgressFile record;
    ASSERT_EQ(record.Load(path, &why), ProgressFile::kLoaded) << why;
    EXPECT_EQ(record.current().done, 8192u);
    EXPECT_TRUE(Notes(record) == both);
  }
  // The second chunk torn: the state before it holds, with the first.
  const int rfd = open(path.c_str(), O_RDWR);
  ASSERT_GE(rfd, 0);
  const uint8_t junk = 0x55;
  const off_t in_second = static_cast<off_t>(ProgressNotesOffset(id) +
                                             2 * kProgressNoteChunkHeader + first.size() + 100);
  ASSERT_EQ(pwrite(rfd, &junk, 1, in_second), 1);
  close(rfd);
  ProgressFile record;
  ASSERT_EQ(record.Load(path, &why), ProgressFile::kLoaded) << why;
  EXPECT_EQ(record.current().done, 4096u);
  EXPECT_TRUE(Notes(record) == first);
}

// Compacting writes the record anew with the notes the filter keeps, the
// same state and batch, and puts it in place: it is smaller, held by its
// creator, and what a later run loads; notes appended after it follow on.
TEST_F(ProgressFileTest, CompactKeepsTheStateAndWhatTheFilterKeeps) {
  const std::string path = ProgressRecordPath(file_);
  std::string why;
  ProgressFile record;
  ASSERT_TRUE(record.Create(path, Identity(), &why)) << why;
  const std::vector<uint8_t> dead(200000, 0xDD), live = {7, 7, 7}, later = {9};
  ASSERT_TRUE(record.AppendNotes(dead.data(), dead.size(), &why)) << why;
  ASSERT_TRUE(record.AppendNotes(live.data(), live.size(), &why)) << why;
  ProgressSlot next;
  next.done = 8192;
  next.batch_offset = 8192;
  next.batch_length = 4096;
  const std::vector<uint8_t> batch(content_.begin() + 8192, content_.begin() + 12288);
  ASSERT_TRUE(record.Advance(next, batch.data(), &why)) << why;
  const ProgressSlot before = record.current();
  struct stat grown;
  ASSERT_EQ(stat(path.c_str(), &grown), 0);

  ASSERT_TRUE(record.Compact(
      [](const uint8_t* entries, size_t len, std::vector<uint8_t>* kept) {
        if (len > 0 && entries[0] != 0xDD) kept->insert(kept->end(), entries, entries + len);
      },
      &why))
      << why;
  struct stat compacted;
  ASSERT_EQ(stat(path.c_str(), &compacted), 0);
  EXPECT_LT(compacted.st_size + 200000, grown.st_size);
  EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
  EXPECT_EQ(ProgressFile().Load(path, &why), ProgressFile::kBusy);
  ASSERT_TRUE(record.AppendNotes(later.data(), later.size(), &why)) << why;
  next.done = 12288;
  next.batch_length = 0;
  ASSERT_TRUE(record.Advance(next, nullptr, &why)) << why;
  ASSERT_EQ(record.current().sequence, before.sequence + 1);
  std::vector<uint8_t> all = live;
  all.insert(all.end(), later.begin(), later.end());
  EXPECT_TRUE(Notes(record) == all);
  ASSERT_TRUE(record.Remove(&why)) << why;

  // A later run loads the compacted state, with its batch.
  uint64_t sequence = 0;
  {
    ProgressFile again;
    ASSERT_TRUE(again.Create(path, Identity(), &why)) << why;
    ASSERT_TRUE(again.AppendNotes(dead.data(), dead.size(), &why)) << why;
    ASSERT_TRUE(again.Advance(before, batch.data(), &why)) << why;
    sequence = again.current().sequence;
    ASSERT_TRUE(again.Compact([](const uint8_t*, size_t, std::vector<uint8_t>*) {}, &why)) << why;
  }
  ProgressFile loaded;
  ASSERT_EQ(loaded.Load(path, &why), ProgressFile::kLoaded) << why;
  EXPECT_EQ(loaded.current().sequence, sequence);
  EXPECT_EQ(loaded.current().done, before.done);
  EXPECT_EQ(loaded.current().batch_offset, before.batch_offset);
  EXPECT_TRUE(loaded.batch() == batch);
  EXPECT_TRUE(Notes(loaded).empty());
}

// The guard makes each write a batch: the bytes it replaces, as the caller
// holds them, are in the record before it happens, with the position at the
// write's start; the file itself is not read for them. Every other batch is
// staged ahead, which changes nothing the record says until its write.
TEST_F(ProgressFileTest, GuardSavesEachWritesOriginalsBeforeIt) {
  const std::string path = ProgressRecordPath(file_);
  std::string why;
  ProgressFile record;
  ASSERT_TRUE(record.Create(path, Identity(), &why)) << why;
  BatchGuard guard(&record, fd_, kProgressForward, 0, 40960);
  const std::vector<uint8_t> converted(8192, 0xEE);
  uint64_t batches = 0;
  for (uint64_t offset = 4096; offset < 40960; offset += 8192) {
    const uint64_t len = std::min<uint64_t>(8192, 40960 - offset);
    // What the caller read, marked so that a copy taken from the file
    // instead would show.
    std::vector<uint8_t> original(content_.begin() + offset, content_.begin() + offset + len);
    original[0] ^= 0xFF;
    const uint64_t before = record.current().sequence;
    ProgressSlot seen;
    std::vector<uint8_t> data;
    ASSERT_TRUE(guard.BeforeWrite(offset, len, original.data(), &why)) << why;
    ASSERT_EQ(record.current().sequence, before + 1);
    ++batches;
    ASSERT_TRUE(PeekCurrent(path, record.identity(), &seen, &data));
    EXPECT_EQ(seen.sequence, record.current().sequence);
    EXPECT_EQ(seen.done, offset);
    EXPECT_EQ(seen.batch_offset, offset);
    EXPECT_EQ(seen.batch_length, len);
    EXPECT_TRUE(data == original) << "the original bytes at " << offset;
    ASSERT_EQ(pwrite(fd_, converted.data(), len, static_cast<off_t>(offset)),
              static_cast<ssize_t>(len));
  }
  EXPECT_EQ(batches, 5u);
  EXPECT_TRUE(guard.Finish(&why)) << why;

  // Writes the record cannot vouch for are refused and leave it as it was.
  struct Refused {
    const char* what;
    uint64_t offset, len;
  } const refused[] = {
      {"a write larger than a batch", 4096, 12288},
      {"a write past the end", 40960, 4096},
      {"a write before the last one's end", 36860, 4},
  };
  const std::vector<uint8_t> any(12288, 0x11);
  for (const Refused& r : refused) {
    const uint64_t before = record.current().sequence;
    EXPECT_FALSE(guard.BeforeWrite(r.offset, r.len, any.data(), &why)) << r.what;
    EXPECT_EQ(record.current().sequence, before) << r.what;
  }

  // Held by its creator: another taker finds it busy.
  EXPECT_EQ(ProgressFile().Load(path, &why), ProgressFile::kBusy);
  ASSERT_TRUE(record.Remove(&why)) << why;
  EXPECT_EQ(ProgressFile().Load(path, &why), ProgressFile::kAbsent);
}

// A slot whose preparation fails (the file's earlier writes cannot be made
// durable) never becomes current, on disk or in memory, even though its
// data was already written.
TEST_F(ProgressFileTest, AdvanceStopsWhenNotReady) {
  const std::string path = ProgressRecordPath(file_);
  std::string why;
  ProgressFile record;
  ASSERT_TRUE(record.Create(path, Identity(), &why)) << why;
  ProgressSlot first;
  first.done = 4096;
  first.batch_offset = 4096;
  first.batch_length = 8192;
  ASSERT_TRUE(record.Advance(first, content_.data() + 4096, &why)) << why;
  ProgressSlot second = first;
  second.done = second.batch_offset = 12288;
  const std::vector<uint8_t> other(8192, 0x77);
  EXPECT_FALSE(record.Advance(second, other.data(), &why, [](std::string* reason) {
    *reason = "not durable";
    return false;
  }));
  EXPECT_EQ(why, "not durable");
  EXPECT_EQ(record.current().done, 4096u);
  ProgressSlot seen;
  std::vector<uint8_t> data;
  ASSERT_TRUE(PeekCurrent(path, record.identity(), &seen, &data));
  EXPECT_EQ(seen.done, 4096u);
  EXPECT_EQ(std::memcmp(data.data(), content_.data() + 4096, 8192), 0);
  ASSERT_TRUE(record.Remove(&why)) << why;
}

// Writes guarded by prints, cut off by a crash that left some sectors of
// the last writes unwritten: the units since the last sync come back whole
// in the state before, under both states' keys (or none), and a sector that
// matches neither print stops the restore of its unit.
TEST_F(ProgressFileTest, PrintedWritesComeBackFromAnyMixOfSectors) {
  std::vector<uint8_t> key_a(32), key_b(32);
  for (size_t i = 0; i < 32; ++i) {
    key_a[i] = static_cast<uint8_t>(i + 1);
    key_b[i] = static_cast<uint8_t>(0xA0 ^ i);
  }
  aes_enc_schedule ea, eb;
  aes_dec_schedule da, db;
  ASSERT_EQ(aes_encrypt_key(key_a.data(), 32, &ea), 0);
  ASSERT_EQ(aes_decrypt_key(key_a.data(), 32, &da), 0);
  ASSERT_EQ(aes_encrypt_key(key_b.data(), 32, &eb), 0);
  ASSERT_EQ(aes_decrypt_key(key_b.data(), 32, &db), 0);
  auto state = [](const aes_enc_schedule* e, const aes_dec_schedule* d) {
    UnitState s;
    if (e != nullptr) s = DatabaseBlocks(4096, 40960, e, d);
    return s;
  };
  // Chains of 256 bytes, numbered as a journal's sub-blocks are.
  auto small_chains = [](const aes_enc_schedule* e, const aes_dec_schedule* d) {
    UnitState s;
    s.chain = 256;
    s.offset_wraps = true;
    s.ectx = e;
    s.dctx = d;
    return s;
  };
  // The file's bytes in a state: each chain encrypted on its own, or plain.
  auto in_state = [&](const UnitState& s) {
    std::vector<uint8_t> f = content_;
    if (s.chain == 0) return f;
    for (uint64_t at = 4096; at < f.size(); at += s.chain) {
      const uint32_t number = static_cast<uint32_t>(at / s.chain + s.number_base);
      EXPECT_EQ(EncryptBlock(&f[at], &f[at], s.chain, number, s.ectx), 0);
    }
    return f;
  };
  struct Case {
    const char* what;
    UnitState before, after;
  } const cases[] = {
      {"encrypting", state(nullptr, nullptr), state(&eb, &db)},
      {"re-encrypting", state(&ea, &da), state(&eb, &db)},
      {"decrypting", state(&ea, &da), state(nullptr, nullptr)},
      {"re-encrypting chains shorter than a sector", small_chains(&ea, &da), state(&eb, &db)},
  };
  const std::string path = ProgressRecordPath(file_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> before = in_state(c.before), after = in_state(c.after);
    ASSERT_EQ(pwrite(fd_, before.data(), before.size(), 0), 40960);
    std::string why;
    ProgressFile record;
    ASSERT_TRUE(record.Create(path, Identity(), &why)) << why;
    BatchGuard guard(&record, fd_, kProgressForward, 0, 40960);
    guard.UsePrints(16384);
    // Four writes of two units, then the crash: the file is synced before
    // the first and the third, so the last two are what may be lost.
    for (uint64_t at = 4096; at < 36864; at += 8192) {
      ASSERT_TRUE(guard.BeforeWrite(at, 8192, {&before[at], &after[at]}, &why)) << why;
      ASSERT_EQ(pwrite(fd_, &after[at], 8192, static_cast<off_t>(at)), 8192);
    }
    EXPECT_EQ(record.current().done, 20480u);
    EXPECT_EQ(record.current().prints_end, 36864u);
    EXPECT_EQ(record.current().batch_length, 0u);
    EXPECT_EQ(Notes(record).size(), 2 * (21 + 16 * 8u)) << "the sync drops the rest";
    EXPECT_EQ(PrintedAfterUpTo(fd_, record), 36864u);

    // Sectors of the crash's units as the disk may have kept them.
    auto keep_before = [&](uint64_t unit, std::initializer_list<int> sectors) {
      for (int s : sectors) {
        const uint64_t at = unit + 512 * static_cast<uint64_t>(s);
        ASSERT_EQ(pwrite(fd_, &before[at], 512, static_cast<off_t>(at)), 512);
      }
    };
    keep_before(20480, {1, 2, 5});
    keep_before(28672, {0, 1, 2, 3, 4, 5, 6, 7});
    keep_before(32768, {7});
    EXPECT_EQ(PrintedAfterUpTo(fd_, record), 20480u);
    ASSERT_TRUE(RestoreBeforePrints(fd_, record, c.before, c.after, &why)) << why;
    std::vector<uint8_t> now(40960);
    ASSERT_EQ(pread(fd_, now.data(), now.size(), 0), 40960);
    EXPECT_TRUE(std::equal(now.begin() + 4096, now.begin() + 20480, after.begin() + 4096))
        << "durable writes were taken back";
    EXPECT_TRUE(std::equal(now.begin() + 20480, now.end(), before.begin() + 20480));

    // A sector that is neither: nothing of its unit is written.
    std::vector<uint8_t> damaged(after.begin() + 24576, after.begin() + 28672);
    damaged[3 * 512 + 100] ^= 1;
    ASSERT_EQ(pwrite(fd_, damaged.data(), 4096, 24576), 4096);
    EXPECT_FALSE(RestoreBeforePrints(fd_, record, c.before, c.after, &why));
    EXPECT_NE(why.find("offset 26112 are neither"), std::string::npos) << why;
    ASSERT_EQ(pread(fd_, now.data(), 4096, 24576), 4096);
    EXPECT_TRUE(std::equal(damaged.begin(), damaged.end(), now.begin()));
    ASSERT_TRUE(record.Remove(&why)) << why;
  }
}

}  // namespace
}  // namespace dbformat
