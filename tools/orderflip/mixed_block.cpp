#include "mixed_block.h"

#include <cstring>
#include <vector>

#include "block_layout.h"
#include "block_map.h"
#include "byte_reader.h"
#include "cvblocks.h"
#include "sector_print.h"

namespace {

constexpr size_t kSector = dbformat::kPrintSector;
constexpr size_t kBefore = dbformat::kMixedKnownBefore;

size_t KnownAfter(const OrderflipRun& st) { return st.encrypted ? 24 : 8; }

// The conversion of a block that RebuildsFromSectors accepts, on `buf` (a
// big string block with its note `big`): one block's walk, with no report,
// no note and no other block touched.
void ConvertAlone(OrderflipRun& st, uint32_t blk, unsigned char* buf,
                  const dbformat::MixedOrder* mixed, const BigStringNote* big) {
  const dbformat::BlockPlace place = dbformat::ClassifyBlock(blk, *st.sizes);
  unsigned char* const cur = st.cur;
  const bool dry = st.dry;
  st.cur = buf;
  st.dry = true;
  st.alone = true;
  st.mixed = mixed;
  if (place == dbformat::BlockPlace::kMap || place == dbformat::BlockPlace::kMapArea) {
    CvMap(st, buf);
  } else if (buf[dbformat::kBlockTypeOffset] == dbformat::kTypeBigString) {
    if (big != nullptr) CvBigStringAlone(st, blk, big->wide, buf);
  } else if (CvHeader(st, blk)) {
    const uint8_t type = buf[dbformat::kBlockTypeOffset];
    if (type == dbformat::kTypeData || type == dbformat::kTypeDirectory) {
      CvData(st, blk);
    } else if (dbformat::IsPointerType(type) && st.dataend > dbformat::kBlockHeaderSize) {
      CvPointer(st, blk);
    }
  }
  st.mixed = nullptr;
  st.alone = false;
  st.dry = dry;
  st.cur = cur;
}

}  // namespace

size_t BoundaryBytesSize(const OrderflipRun& st) {
  return (st.BlkSiz / kSector - 1) * (kBefore + KnownAfter(st));
}

void TakeBoundaryBytes(const OrderflipRun& st, const uint8_t* plain, uint8_t* out) {
  const size_t width = kBefore + KnownAfter(st);
  for (size_t b = kSector; b < st.BlkSiz; b += kSector, out += width) {
    std::memcpy(out, plain + b - kBefore, width);
  }
}

bool RebuildsFromSectors(const OrderflipRun& st, uint32_t blk, const uint8_t* plain) {
  if (blk < 2) return false;
  const dbformat::BlockPlace place = dbformat::ClassifyBlock(blk, *st.sizes);
  if (place == dbformat::BlockPlace::kMap || place == dbformat::BlockPlace::kMapArea) return true;
  return plain[dbformat::kBlockTypeOffset] != dbformat::kTypeMirrorInfo;
}

bool RebuildMixedBlock(OrderflipRun& st, uint32_t blk, const uint8_t* mixed,
                       const bool* before_sector, const uint8_t* boundary, const BigStringNote* big,
                       uint8_t* before_out, uint8_t* after_out) {
  const size_t size = st.BlkSiz;
  const bool big_string =
      dbformat::ClassifyBlock(blk, *st.sizes) == dbformat::BlockPlace::kOrdinary &&
      mixed[dbformat::kBlockTypeOffset] == dbformat::kTypeBigString;
  if (big_string && big == nullptr) return false;
  const size_t after = KnownAfter(st);
  const size_t width = kBefore + after;
  // The kept bytes where they stand in the block.
  std::vector<uint8_t> known(size, 0);
  for (size_t b = kSector; b < size; b += kSector, boundary += width) {
    std::memcpy(known.data() + b - kBefore, boundary, width);
  }
  // The walk's copy. Past a boundary, the bytes a chain could not recover
  // are taken from the kept ones: the walk reads its fields there from
  // them anyway, and a lone byte (a kind or a type) is the same in both
  // states.
  std::vector<uint8_t> work(mixed, mixed + size);
  for (size_t b = kSector; b < size; b += kSector) {
    std::memcpy(work.data() + b, known.data() + b, after - kBefore);
  }
  bool flipped[OF_MAX_BLOCK / kSector];
  for (size_t i = 0; i < size / kSector; ++i) flipped[i] = !before_sector[i];
  const dbformat::MixedOrder view{kSector, flipped, known.data(), after};
  ConvertAlone(st, blk, work.data(), &view, big);
  // Before: the sectors that hold it as they are, the others as the walk
  // turned them back, and the kept bytes over every boundary.
  for (size_t i = 0; i < size / kSector; ++i) {
    const uint8_t* from = before_sector[i] ? mixed : work.data();
    std::memcpy(before_out + i * kSector, from + i * kSector, kSector);
  }
  for (size_t b = kSector; b < size; b += kSector) {
    std::memcpy(before_out + b - kBefore, known.data() + b - kBefore, width);
  }
  // The one byte a conversion sets rather than reverses.
  if (big_string) before_out[dbformat::kBigStringMarkerOffset] = big->marker;
  std::memcpy(after_out, before_out, size);
  ConvertAlone(st, blk, after_out, nullptr, big);
  return true;
}
