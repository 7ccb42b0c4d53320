#include "print_notes.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "byte_order.h"
#include "byte_reader.h"

namespace dbformat {
namespace {

// Tag, offset, length and kept count: 21 bytes.
constexpr size_t kChunkHead = 1 + 8 + 8 + 4;

}  // namespace

void KeptSectors(const uint8_t* before, const uint8_t* after, size_t len,
                 const uint32_t* before_prints, const uint32_t* after_prints,
                 const bool* keep_whole, bool* kept) {
  for (size_t i = 0; i < len / kPrintSector; ++i) {
    kept[i] = (before_prints[i] == after_prints[i] || (keep_whole != nullptr && keep_whole[i])) &&
              std::memcmp(before + i * kPrintSector, after + i * kPrintSector, kPrintSector) != 0;
  }
}

void AfterPrints(const uint8_t* before, const uint8_t* after, size_t len,
                 const uint32_t* before_prints, const bool* keep_whole, uint32_t* after_prints,
                 bool* kept) {
  // A piece at a time, small enough to stay in the caches between the
  // comparison and the prints.
  constexpr size_t kPiece = 128;
  const size_t sectors = len / kPrintSector;
  const uint8_t* changed[kPiece];
  size_t index[kPiece];
  uint32_t prints[kPiece];
  for (size_t first = 0; first < sectors; first += kPiece) {
    const size_t end = std::min(sectors, first + kPiece);
    size_t n = 0;
    for (size_t i = first; i < end; ++i) {
      const size_t at = i * kPrintSector;
      if (std::memcmp(before + at, after + at, kPrintSector) == 0) {
        after_prints[i] = before_prints[i];
        kept[i] = false;
      } else {
        changed[n] = after + at;
        index[n++] = i;
      }
    }
    SectorPrintsOf(changed, n, prints);
    for (size_t k = 0; k < n; ++k) {
      const size_t i = index[k];
      after_prints[i] = prints[k];
      kept[i] = prints[k] == before_prints[i] || (keep_whole != nullptr && keep_whole[i]);
    }
  }
}

void EncodePrintChunk(uint64_t offset, const uint8_t* before, const uint8_t* after, size_t len,
                      std::vector<uint8_t>* out, const uint32_t* before_prints,
                      const uint32_t* after_prints, const bool* keep_whole, const uint8_t* extra,
                      size_t extra_len, const bool* kept_given) {
  const size_t sectors = len / kPrintSector;
  std::vector<uint32_t> computed;
  if (before_prints == nullptr || after_prints == nullptr) {
    computed.resize(2 * sectors);
    SectorPrints(before, sectors * kPrintSector, computed.data());
    SectorPrints(after, sectors * kPrintSector, computed.data() + sectors);
    before_prints = computed.data();
    after_prints = computed.data() + sectors;
  }
  std::unique_ptr<bool[]> decided;
  if (kept_given == nullptr) {
    decided.reset(new bool[sectors]);
    KeptSectors(before, after, sectors * kPrintSector, before_prints, after_prints, keep_whole,
                decided.get());
    kept_given = decided.get();
  }
  std::vector<uint32_t> kept;
  for (size_t i = 0; i < sectors; ++i) {
    if (kept_given[i]) kept.push_back(static_cast<uint32_t>(i));
  }
  const size_t start = out->size();
  const size_t tail = extra_len > 0 ? 4 + extra_len : 0;
  out->resize(start + kChunkHead + 8 * sectors + kept.size() * (4 + kPrintSector) + tail);
  uint8_t* p = out->data() + start;
  *p++ = extra_len > 0 ? kPrintChunkExtraTag : kPrintChunkTag;
  StoreU64(p, offset, true);
  StoreU64(p + 8, sectors * kPrintSector, true);
  StoreU32(p + 16, static_cast<uint32_t>(kept.size()), true);
  p += 20;
  for (size_t i = 0; i < sectors; ++i, p += 8) {
    StoreU32(p, before_prints[i], true);
    StoreU32(p + 4, after_prints[i], true);
  }
  for (uint32_t i : kept) {
    StoreU32(p, i, true);
    std::memcpy(p + 4, before + size_t{i} * kPrintSector, kPrintSector);
    p += 4 + kPrintSector;
  }
  if (extra_len > 0) {
    StoreU32(p, static_cast<uint32_t>(extra_len), true);
    std::memcpy(p + 4, extra, extra_len);
  }
}

// An unknown tag or empty input gives kOther, while a known tag with bad contents gives kDamaged.
// *out and *used are written only on success.
PrintDecode DecodePrintChunk(const uint8_t* data, size_t len, uint64_t max_length, PrintChunk* out,
                             size_t* used) {
  ByteReader r(data, len);
  r.set_little_endian(true);
  uint8_t tag = 0;
  if (!r.U8(&tag) || (tag != kPrintChunkTag && tag != kPrintChunkExtraTag)) {
    return PrintDecode::kOther;
  }
  PrintChunk c;
  uint32_t kept = 0;
  if (!r.U64(&c.offset) || !r.U64(&c.length) || !r.U32(&kept) || c.length % kPrintSector != 0 ||
      c.length > max_length || c.offset % kPrintSector != 0) {
    return PrintDecode::kDamaged;
  }
  const uint64_t sectors = c.length / kPrintSector;
  // Checked before the vectors are sized, so a damaged count cannot make them larger than the data
  // present accounts for.
  if (kept > sectors || r.remaining() < 8 * sectors + uint64_t{kept} * (4 + kPrintSector)) {
    return PrintDecode::kDamaged;
  }
  c.before.resize(sectors);
  c.after.resize(sectors);
  for (uint64_t i = 0; i < sectors; ++i) {
    if (!r.U32(&c.before[i]) || !r.U32(&c.after[i])) return PrintDecode::kDamaged;
  }
  c.kept.resize(size_t{kept} * kPrintSector);
  for (uint32_t k = 0; k < kept; ++k) {
    uint32_t index = 0;
    const uint8_t* bytes = nullptr;
    // Sectors kept whole come in ascending order, each once.
    if (!r.U32(&index) || index >= sectors || (k > 0 && index <= c.kept_index.back()) ||
        !r.Take(kPrintSector, &bytes)) {
      return PrintDecode::kDamaged;
    }
    c.kept_index.push_back(index);
    std::memcpy(c.kept.data() + size_t{k} * kPrintSector, bytes, kPrintSector);
  }
  if (tag == kPrintChunkExtraTag) {
    uint32_t extra_len = 0;
    const uint8_t* extra = nullptr;
    // The encoder uses this tag only when there is extra data, so a zero length means damage.
    if (!r.U32(&extra_len) || extra_len == 0 || !r.Take(extra_len, &extra)) {
      return PrintDecode::kDamaged;
    }
    c.extra.assign(extra, extra + extra_len);
  }
  *out = std::move(c);
  *used = r.position();
  return PrintDecode::kOk;
}

// Returns 0 for foreign and damaged data alike; a good chunk is at least 21 bytes long, so 0 is
// unambiguous.
size_t PrintChunkLength(const uint8_t* data, size_t len) {
  PrintChunk chunk;
  size_t used = 0;
  return DecodePrintChunk(data, len, UINT64_MAX, &chunk, &used) == PrintDecode::kOk ? used : 0;
}

// `index` must be below the chunk's sector count, as it is not checked here.
SectorState ClassifySector(const PrintChunk& chunk, size_t index, const uint8_t* current) {
  for (size_t k = 0; k < chunk.kept_index.size(); ++k) {
    if (chunk.kept_index[k] != index) continue;
    // A kept sector is compared by its bytes first, since its two prints may be equal and the
    // print alone would not settle it.
    if (std::memcmp(current, chunk.kept.data() + k * kPrintSector, kPrintSector) == 0) {
      return SectorState::kBefore;
    }
    return Crc32c(current, kPrintSector) == chunk.after[index] ? SectorState::kAfter
                                                               : SectorState::kNeither;
  }
  const uint32_t print = Crc32c(current, kPrintSector);
  // When both prints match, the sector was not kept, so for an encoded chunk its old and new bytes
  // are the same and kBefore is as true as kAfter.
  if (print == chunk.before[index]) return SectorState::kBefore;
  if (print == chunk.after[index]) return SectorState::kAfter;
  return SectorState::kNeither;
}

}  // namespace dbformat
