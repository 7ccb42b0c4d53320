// Unit tests of blockseal's building blocks: the lock path rule, list
// reading, journal header recognition and the journal sub-block cipher.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cvtjrn.h"
#include "filelist.h"
#include "journal_header.h"
#include "lockfile.h"
#include "reference_cipher.h"
#include "settings.h"
#include "temp_files.h"

namespace {

using zan_test::Bytes;

// Both accepted spellings give the lower-case lock name in the file's own directory, or a bare
// name when the path has none. Every other name gives an empty string, including mixed case, a
// name one letter short and one with a suffix after the extension.
TEST(LockPath, OnlyForQuarnDatNames) {
  const struct {
    const char* name;
    const char* lock;
  } cases[] = {
      {"/db/QUARN.DAT", "/db/quarn.lck"},
      {"/db/quarn.dat", "/db/quarn.lck"},
      {"QUARN.DAT", "quarn.lck"},  // 9 characters: longer than 8
      {"/db/Quarn.Dat", ""},       // only the two exact spellings
      {"/db/mydb.dat", ""},
      {"UARN.DAT", ""},
      {"/db/QUARN.DAT.bak", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_path_for(c.name), c.lock) << c.name;
}

TEST(FileList, WordsAcrossWhiteSpaceAndOverlongNames) {
  zan_test::TempDir dir;
  const std::string path = dir / "list";
  zan_test::WriteFile(path, "  a.dat\tb.dat\n\n" + std::string(12, 'x') + " c.dat\r\nlast");

  // With a limit of 10, the name of twelve x's comes back as kTooLong with its first 10
  // characters. The two left over must be dropped, or the next call would return "xx" instead of
  // "c.dat".
  FileList list(10);
  ASSERT_TRUE(list.Open(path.c_str()));
  std::string name;
  EXPECT_EQ(list.Next(&name), FileList::kName);
  EXPECT_EQ(name, "a.dat");
  EXPECT_EQ(list.Next(&name), FileList::kName);
  EXPECT_EQ(name, "b.dat");
  EXPECT_EQ(list.Next(&name), FileList::kTooLong);
  EXPECT_EQ(name, std::string(10, 'x'));
  EXPECT_EQ(list.Next(&name), FileList::kName);
  EXPECT_EQ(name, "c.dat");
  EXPECT_EQ(list.Next(&name), FileList::kName);
  EXPECT_EQ(name, "last");
  EXPECT_EQ(list.Next(&name), FileList::kEnd);
  // The end is sticky: asking again after kEnd gives kEnd.
  EXPECT_EQ(list.Next(&name), FileList::kEnd);

  FileList missing(10);
  EXPECT_FALSE(missing.Open("/nonexistent/list"));
}

// The size is stored low byte first whatever the magic, so a big-endian header needs the
// byte-swapped value: 256 is stored as 00 01 00 00, which reads as 65536 high byte first.
std::vector<unsigned char> Header(const char* magic, uint32_t block_size_le) {
  std::vector<unsigned char> h(kJournalBlockSize, 0);
  std::memcpy(h.data(), magic, 6);
  for (int i = 0; i < 4; ++i) h[32 + i] = static_cast<unsigned char>(block_size_le >> (8 * i));
  return h;
}

TEST(JournalHeader, RecognizesBothOrdersOnly) {
  journal_header hdr;
  auto le = Header("MJRNUX", 65536);
  // The low byte of the two-byte version comes first here, at 6; in the big-endian header below it
  // is at 7.
  le[6] = 11;
  le[336] = 5;
  ASSERT_TRUE(decode_journal_header(le.data(), le.size(), &hdr));
  EXPECT_TRUE(hdr.little_endian);
  EXPECT_EQ(hdr.version, 11);
  EXPECT_EQ(hdr.key_id_len, 5u);

  auto be = Header("JMNRXU", 256);  // 65536 stored big-endian
  be[7] = 10;
  be[334] = 0x08;  // sub-block size 2048, big-endian: 00 00 08 00
  ASSERT_TRUE(decode_journal_header(be.data(), be.size(), &hdr));
  EXPECT_FALSE(hdr.little_endian);
  EXPECT_EQ(hdr.version, 10);
  EXPECT_EQ(hdr.subblock_size, 2048u);

  // Each of these breaks one condition: a wrong block size, a size that is right only in the other
  // byte order (twice), an unknown magic, and a buffer too short for the header.
  EXPECT_FALSE(decode_journal_header(Header("MJRNUX", 32768).data(), kJournalBlockSize, &hdr));
  EXPECT_FALSE(decode_journal_header(Header("MJRNUX", 256).data(), kJournalBlockSize, &hdr));
  EXPECT_FALSE(decode_journal_header(Header("JMNRXU", 65536).data(), kJournalBlockSize, &hdr));
  EXPECT_FALSE(decode_journal_header(Header("MJRNUY", 65536).data(), kJournalBlockSize, &hdr));
  EXPECT_FALSE(decode_journal_header(le.data(), 100, &hdr));
}

TEST(JournalHeader, UsableSubBlockSizes) {
  // Accepted sizes are powers of two from 16 to 65536. The refused 48 is a multiple of the AES
  // block but not a power of two, and 131072 exceeds a 65536-byte block.
  for (uint32_t size : {16u, 512u, 2048u, 4096u, 65536u}) EXPECT_TRUE(subblock_size_usable(size));
  for (uint32_t size : {0u, 8u, 24u, 48u, 2047u, 131072u, 0xFFFFFFF0u})
    EXPECT_FALSE(subblock_size_usable(size)) << size;
}

TEST(JournalHeader, KeyIdStopsAtNulAndPads) {
  // The 0xEE fill shows which bytes are written: the key id occupies 340 to 344, and 345 must keep
  // its fill.
  std::vector<unsigned char> h(kJournalBlockSize, 0xEE);
  const unsigned char id[] = {'a', 'b', 0, 'z', 'z'};
  set_journal_key(h.data(), false, id, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&h[340]), 6), std::string("ab\0\0\0\xEE", 6));
  // The length field holds the 5 passed in, although only two characters precede the NUL. The
  // sub-block size before it is set to 2048 (00 00 08 00).
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&h[332]), 8),
            std::string("\0\0\x08\0\0\0\0\x05", 8));
  clear_journal_key(h.data(), false);
  // Clearing zeroes the key id length but leaves the sub-block size at 2048.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&h[332]), 8), std::string("\0\0\x08\0\0\0\0\0", 8));
}

// The sub-block cipher against OpenSSL, at offsets that exercise the
// numbering, including one past 4 GiB where the offset wraps at 2^32.
TEST(JournalCipher, SubBlocksMatchReferenceAndRoundTrip) {
  Bytes key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  keyfile_keys keys{};
  ASSERT_EQ(aes_encrypt_key(key.data(), 16, &keys.enc_ectx), 0);
  // Decryption needs an encryption schedule too, because the IV is made by encrypting the unit
  // number.
  ASSERT_EQ(aes_encrypt_key(key.data(), 16, &keys.dec_ectx), 0);
  ASSERT_EQ(aes_decrypt_key(key.data(), 16, &keys.dec_dctx), 0);

  std::vector<unsigned char> plain(kJournalBlockSize), enc(kJournalBlockSize),
      dec(kJournalBlockSize);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 13 + 7);
  for (uint64_t file_offset : {65536ull, 3 * 65536ull, (1ull << 32) + 65536}) {
    SCOPED_TRACE(file_offset);
    // The cast drops the high bits: 2^32 + 65536 becomes 65536, so the numbering starts again at
    // 65536 / 2048 = 32, as for the first offset.
    uint32_t offset = static_cast<uint32_t>(file_offset);
    ASSERT_EQ(jrnencbuf(keys, plain.data(), enc.data(), offset, 65536), 1);
    for (uint32_t i = 0; i < 32; ++i) {
      Bytes want = zan_test::EncryptUnit(key, offset / 2048 + i, &plain[i * 2048], 2048);
      ASSERT_EQ(0, std::memcmp(want.data(), &enc[i * 2048], 2048)) << "sub-block " << i;
    }
    ASSERT_EQ(jrndecbuf(keys, enc.data(), dec.data(), offset, 65536, 2048), 1);
    EXPECT_EQ(dec, plain);
  }

  // A journal encrypted elsewhere with 4096-byte sub-blocks decrypts with
  // that size and its own numbering.
  uint32_t offset = 2 * 65536;
  // Numbers count sub-blocks of the size in use: offset 131072 gives 32 to 47 here, where
  // 2048-byte sub-blocks would start at 64.
  for (uint32_t i = 0; i < 16; ++i) {
    Bytes c = zan_test::EncryptUnit(key, offset / 4096 + i, &plain[i * 4096], 4096);
    std::memcpy(&enc[i * 4096], c.data(), 4096);
  }
  ASSERT_EQ(jrndecbuf(keys, enc.data(), dec.data(), offset, 65536, 4096), 1);
  EXPECT_EQ(dec, plain);

  // Shorter than one sub-block: nothing to do.
  EXPECT_EQ(jrnencbuf(keys, plain.data(), enc.data(), 0, 100), 1);
}

}  // namespace
