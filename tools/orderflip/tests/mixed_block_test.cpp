// Working out a block that a crash left half converted, sector by sector,
// on the blocks of a generated database: for every kind of block that can
// be worked out so (all but the label and the mirror information block), and
// many mixes of sectors, both states come back exactly, plain and encrypted.
#include "mixed_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "aes.h"
#include "cvblocks.h"
#include "dbgen.h"
#include "ofstate.h"
#include "size_table.h"

namespace {

constexpr size_t kSector = 512;

struct Fixture {
  std::unique_ptr<dbgen::Database> db;
  std::unique_ptr<OrderflipRun> st;
};

Fixture Make(bool encrypted) {
  dbgen::Options o;
  o.size_index = 1;
  o.blocks = 160;
  o.seed = 11;
  if (encrypted) {
    o.key.assign(32, 0);
    for (size_t i = 0; i < o.key.size(); ++i) o.key[i] = static_cast<uint8_t>(7 * i + 3);
    o.key_id = "MIXED";
  }
  Fixture f{std::make_unique<dbgen::Database>(o), std::make_unique<OrderflipRun>()};
  OrderflipRun& st = *f.st;
  st.srcbig = 0;
  st.IsBigDB = o.size_index;
  st.sizes = dbformat::LookupSizeConstants(o.size_index);
  st.BlkSiz = st.sizes->BLSize;
  st.lastblk = f.db->last_block();
  st.encrypted = encrypted ? 1 : 0;
  if (encrypted) {
    aes_encrypt_key(o.key.data(), static_cast<int>(o.key.size()), &st.db_enc_ectx);
    aes_decrypt_key(o.key.data(), static_cast<int>(o.key.size()), &st.db_enc_dctx);
    st.db_enc_init = 1;
  }
  return f;
}

const dbgen::RenderOptions kBefore{dbgen::ByteOrder::kLittle, dbgen::kMarkerNever, 1};
const dbgen::RenderOptions kAfter{dbgen::ByteOrder::kBig, dbgen::kMarkerBig, 2};

// Bit i set: sector i holds the state before.
std::vector<uint32_t> Masks(size_t sectors) {
  const uint32_t all = (1u << sectors) - 1;
  std::vector<uint32_t> m = {0, all, 0x55555555u & all, 0xAAAAAAAAu & all, (all >> 1) & all};
  for (size_t i = 0; i < sectors; ++i) {
    m.push_back(1u << i);
    m.push_back(all & ~(1u << i));
  }
  std::mt19937 rng(5);
  for (int i = 0; i < 12; ++i) m.push_back(rng() & all);
  return m;
}

// The block as a crash would leave it: each sector from the state `mask`
// names, in clear as a reader decrypting one chain would see it.
std::vector<uint8_t> Mixed(const Fixture& f, uint32_t blk, uint32_t mask) {
  const std::vector<uint8_t> before = f.db->StoredBlock(blk, kBefore);
  const std::vector<uint8_t> after = f.db->StoredBlock(blk, kAfter);
  std::vector<uint8_t> x(before.size());
  for (size_t i = 0; i < x.size() / kSector; ++i) {
    const std::vector<uint8_t>& from = (mask >> i) & 1 ? before : after;
    std::copy(from.begin() + i * kSector, from.begin() + (i + 1) * kSector,
              x.begin() + i * kSector);
  }
  if (f.st->encrypted) DecryptBlockInPlace(*f.st, x.data(), blk);
  return x;
}

// Rebuilds block `blk` under `mask`; false when either state came out
// wrong (the boundary bytes zeroed when `without_boundary`).
bool Rebuilds(Fixture& f, uint32_t blk, uint32_t mask, bool without_boundary = false) {
  OrderflipRun& st = *f.st;
  const std::vector<uint8_t> before = f.db->PlainBlock(blk, kBefore);
  const std::vector<uint8_t> after = f.db->PlainBlock(blk, kAfter);
  std::vector<uint8_t> boundary(BoundaryBytesSize(st));
  if (!without_boundary) TakeBoundaryBytes(st, before.data(), boundary.data());
  const std::vector<uint8_t> x = Mixed(f, blk, mask);
  bool before_sector[OF_MAX_BLOCK / kSector];
  for (size_t i = 0; i < st.BlkSiz / kSector; ++i) before_sector[i] = (mask >> i) & 1;
  // A big string block's note, as the run takes it.
  const bool big_string = f.db->Kind(blk) == dbgen::BlockKind::kBigString;
  const BigStringNote big{kBefore.big_string_marker,
                          static_cast<uint8_t>(f.db->BigStringWide(blk) ? 1 : 0)};
  std::vector<uint8_t> got_before(st.BlkSiz), got_after(st.BlkSiz);
  return RebuildMixedBlock(st, blk, x.data(), before_sector, boundary.data(),
                           big_string ? &big : nullptr, got_before.data(), got_after.data()) &&
         got_before == before && got_after == after;
}

TEST(MixedBlock, BothStatesComeBackFromAnyMixOfSectors) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    Fixture f = Make(encrypted);
    const size_t sectors = f.st->BlkSiz / kSector;
    int blocks = 0;
    int big_strings = 0;
    int boundary_needed = 0;
    for (uint32_t blk = 1; blk <= f.db->last_block(); ++blk) {
      const dbgen::BlockKind kind = f.db->Kind(blk);
      if (!f.db->Converted(blk)) continue;
      const std::vector<uint8_t> plain = f.db->PlainBlock(blk, kBefore);
      const bool rebuilds = kind != dbgen::BlockKind::kLabel && kind != dbgen::BlockKind::kMirror;
      ASSERT_EQ(RebuildsFromSectors(*f.st, blk, plain.data()), rebuilds)
          << "block " << blk << " (" << dbgen::BlockKindName(kind) << ")";
      if (!rebuilds) continue;
      ++blocks;
      if (kind == dbgen::BlockKind::kBigString) ++big_strings;
      for (uint32_t mask : Masks(sectors)) {
        ASSERT_TRUE(Rebuilds(f, blk, mask)) << "block " << blk << " (" << dbgen::BlockKindName(kind)
                                            << "), sectors before 0x" << std::hex << mask;
        if (mask != 0 && mask != (1u << sectors) - 1 && !Rebuilds(f, blk, mask, true)) {
          ++boundary_needed;
        }
      }
    }
    EXPECT_GT(blocks, 100);
    EXPECT_GT(big_strings, 0);
    // The database has fields across sector boundaries: without the kept
    // bytes some mixes come out wrong.
    EXPECT_GT(boundary_needed, 0);
  }
}

}  // namespace
