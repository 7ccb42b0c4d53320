/*
 * Builds a synthetic database reproducibly, so the same database can be rendered in either byte
 * order, plain or encrypted, and compared block by block. The constructor checks the options and
 * runs Plan, which gives each block a kind and ties big strings to data blocks; the const methods
 * then work from that plan. PlainBlock fills a block with noise and lets the renderer for its kind
 * write fields over it, StoredBlock encrypts the result where needed, and WriteFile puts the
 * blocks on disk. Generators are seeded per block and purpose, so blocks can be rendered in any
 * order. A renderer's draws must not depend on the byte order, or the two renderings would hold
 * different values.
 */
#include "dbgen.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_layout.h"
#include "block_map.h"
#include "byte_order.h"
#include "label.h"
#include "reference_cipher.h"
#include "size_table.h"

namespace dbgen {
namespace {

using dbformat::StoreU16;
using dbformat::StoreU32;
using dbformat::StoreU64;

// splitmix64: small, fast and good enough for test content.
class Rng {
 public:
  // Seed, block and stream are each multiplied by a different constant before mixing, so
  // neighbouring blocks and purposes start from unrelated states. The + 1 keeps block 0 or stream
  // 0 from contributing nothing.
  Rng(uint64_t seed, uint64_t block, uint64_t stream)
      : s_(seed * 0x9E3779B97F4A7C15ull ^ (block + 1) * 0xBF58476D1CE4E5B9ull ^
           (stream + 1) * 0x94D049BB133111EBull) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t U32() { return static_cast<uint32_t>(Next()); }
  // Gives 0 to n - 1; n must not be 0, since it is the divisor.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
  // A tail shorter than 8 bytes still costs a whole draw: 11 bytes take two draws, the second
  // giving 3 bytes.
  void Fill(uint8_t* p, size_t n) {
    while (n >= 8) {
      uint64_t v = Next();
      std::memcpy(p, &v, 8);
      p += 8;
      n -= 8;
    }
    if (n > 0) {
      uint64_t v = Next();
      std::memcpy(p, &v, n);
    }
  }

 private:
  uint64_t s_;
};

// Streams, so that each purpose draws its own sequence for a block.
enum Stream : uint64_t { kPlan = 1, kNoise, kContent };

// Bad options and broken plans end the process here, so callers need no error path; WriteFile
// reports I/O errors through its result instead.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "dbgen: %s\n", what);
  std::abort();
}

// Appends node fields in the requested order.
struct Writer {
  // Points at the start of the area that offsets count from: the block for most fields, the byte
  // after the type byte for node values.
  uint8_t* p;
  bool le;
  void U16(size_t off, uint16_t v) const { StoreU16(p + off, v, le); }
  void U32(size_t off, uint32_t v) const { StoreU32(p + off, v, le); }
  void U64(size_t off, uint64_t v) const { StoreU64(p + off, v, le); }
};

// Raises k so that (base + k) is a multiple of 4.
uint32_t AlignKey(uint32_t base, uint32_t k) { return k + (4 - (base + k) % 4) % 4; }

// Has four entries because RenderPointer picks one by block % 4, so consecutive pointer blocks go
// through the types in turn.
constexpr uint8_t kPointerTypes[] = {dbformat::kTypePointer2, dbformat::kTypePointer6,
                                     dbformat::kTypePointer66, dbformat::kTypePointer70};
constexpr uint8_t kOtherTypes[] = {1, 3, 5, 10, 12, 30};

}  // namespace

const char* BlockKindName(BlockKind kind) {
  switch (kind) {
    case BlockKind::kLabel:
      return "label";
    case BlockKind::kMap:
      return "map";
    case BlockKind::kMapArea:
      return "map-area";
    case BlockKind::kFreeNoise:
      return "free";
    case BlockKind::kFreeHole:
      return "hole";
    case BlockKind::kPointer:
      return "pointer";
    case BlockKind::kData:
      return "data";
    case BlockKind::kDirectory:
      return "directory";
    case BlockKind::kMirror:
      return "mirror";
    case BlockKind::kBigString:
      return "big-string";
    case BlockKind::kOther:
      return "other";
  }
  // Reached only by a value outside the enumeration, as each listed kind returns above.
  return "?";
}

// The key ID is checked only when there is a key, because an unencrypted label stores an ID length
// of 0. The size index is checked first, since Plan and the renderers dereference the looked-up
// constants without a test of their own.
Database::Database(const Options& options) : options_(options) {
  const dbformat::SizeConstants* sc = dbformat::LookupSizeConstants(options_.size_index);
  if (sc == nullptr || options_.size_index == 0) Fail("size index must be 1 to 5");
  if (!options_.key.empty() &&
      (options_.key_id.empty() || options_.key_id.size() > dbformat::kMaxKeyIdLength)) {
    Fail("key ID must be 1 to 63 bytes");
  }
  if (!options_.key.empty() && options_.key.size() != 16 && options_.key.size() != 24 &&
      options_.key.size() != 32) {
    Fail("key length must be 16, 24 or 32");
  }
  block_size_ = sc->BLSize;
  Plan();
}

// Decides everything that spans blocks before any block is rendered: kinds, free bits, and which
// data node names which big string. The renderers can then produce a single block without looking
// at the others.
void Database::Plan() {
  const dbformat::SizeConstants& sc = *dbformat::LookupSizeConstants(options_.size_index);
  // At least 32 blocks are made, however few were asked for. If the map describing the last block
  // lies beyond it, the database is extended to include that map.
  uint64_t last = std::max<uint32_t>(options_.blocks, 32);
  const uint64_t map_of_last = dbformat::MapBlockOf(last, sc);
  if (map_of_last > last) last = map_of_last;
  if (last > 0xFFFFFFFFull) Fail("too many blocks");
  last_block_ = static_cast<uint32_t>(last);

  // Both tables are indexed by block number, which starts at 1, so entry 0 is unused.
  kinds_.assign(last_block_ + 1, BlockKind::kOther);
  free_bits_.assign(last_block_ + 1, 0);
  kinds_[1] = BlockKind::kLabel;
  // A fixed opening so that even a small database holds every kind.
  const BlockKind opening[] = {BlockKind::kPointer,   BlockKind::kPointer,   BlockKind::kPointer,
                               BlockKind::kPointer,   BlockKind::kData,      BlockKind::kBigString,
                               BlockKind::kBigString, BlockKind::kFreeNoise, BlockKind::kOther,
                               BlockKind::kData,      BlockKind::kBigString, BlockKind::kBigString,
                               BlockKind::kDirectory, BlockKind::kData};
  // Counts the opening entries used up. Blocks with a fixed role and holes take none, so the
  // sequence is spread over the ordinary blocks that remain.
  size_t opened = 0;
  for (uint32_t b = 2; b <= last_block_; ++b) {
    const uint64_t range = (b - 1) / sc.GBlksPerMap;
    const uint32_t j = dbformat::MapBitOf(b, sc);
    const bool all_in_use = range == 0 && options_.first_range_all_in_use;
    // Map and map-area places are fixed by the format, so they are settled first and skip the
    // random choice below.
    switch (dbformat::ClassifyBlock(b, sc)) {
      case dbformat::BlockPlace::kMap:
        kinds_[b] = BlockKind::kMap;
        continue;
      case dbformat::BlockPlace::kMapArea:
        kinds_[b] = BlockKind::kMapArea;
        if (b == 7 && !all_in_use) free_bits_[b] = 1;  // converted whatever its map says
        continue;
      default:
        break;
    }
    BlockKind k;
    if (b == 3) {
      k = BlockKind::kMirror;
    } else if (b == 4) {
      // Blocks past the dense part of each range become holes, which keeps a file with a large
      // block count small on disk. A value of 0 turns this off.
      k = BlockKind::kDirectory;
    } else if (options_.dense_per_range != 0 && j >= options_.dense_per_range) {
      k = BlockKind::kFreeHole;
    } else if (opened < std::size(opening)) {
      k = opening[opened++];
    } else {
      // The generator is made afresh for each block, so a block's draw does not depend on how many
      // came before it. The weights are 15% free, 20% pointer, 30% data, 7% directory, 13% big
      // string and 15% other; a draw of 40, for example, gives a data block.
      Rng r(options_.seed, b, kPlan);
      const uint32_t w = r.Below(100);
      k = w < 15   ? BlockKind::kFreeNoise
          : w < 35 ? BlockKind::kPointer
          : w < 65 ? BlockKind::kData
          : w < 72 ? BlockKind::kDirectory
          : w < 85 ? BlockKind::kBigString
                   : BlockKind::kOther;
    }
    // The first map then says that its whole range is in use and has no real bitmap, so a free
    // block there would contradict it. This also catches the free entry in the opening.
    if (all_in_use && (k == BlockKind::kFreeNoise || k == BlockKind::kFreeHole)) {
      k = BlockKind::kOther;
    }
    kinds_[b] = k;
    if (k == BlockKind::kFreeNoise || k == BlockKind::kFreeHole) free_bits_[b] = 1;
    // Blocks are visited in ascending order, so both lists come out sorted; the binary searches in
    // BigStringWide and RenderData rely on that.
    if (k == BlockKind::kData) data_blocks_.push_back(b);
    if (k == BlockKind::kBigString) big_strings_.push_back(b);
  }
  // The number of data blocks is used as a divisor below.
  if (data_blocks_.empty()) Fail("no data block to refer to big strings");

  // Big string references: every big string block is referred to once; the
  // first one a second time from another node; a 16-bit one shares its node
  // with the 16-bit one two places earlier (a node listing two blocks).
  big_wide_.resize(big_strings_.size());
  refs_of_.assign(data_blocks_.size(), {});
  const size_t n = data_blocks_.size();
  // Bound the references per data block so the nodes fit a 4 KB block.
  const size_t per_block_cap = 40;
  // Holds indices rather than pointers, because later push_back calls can move the reference
  // lists.
  std::vector<std::pair<size_t, size_t>> node_of(big_strings_.size());  // (data idx, ref idx)
  // The position i in the list decides the form: odd ones are 16-bit. Of each four, the first gets
  // a node of kind 4, the second kind 5 and the third kind 6, and the fourth joins the second's
  // node. So i = 3 is added to the node made for i = 1, both being 16-bit.
  for (size_t i = 0; i < big_strings_.size(); ++i) {
    big_wide_[i] = (i % 2) == 1;
    if (i % 4 == 3) {
      auto [d, r] = node_of[i - 2];
      refs_of_[d][r].blocks.push_back(big_strings_[i]);
      node_of[i] = node_of[i - 2];
      continue;
    }
    size_t d = (i * 7) % n;
    // Steps to the next data block while this one is full, trying each at most once. With 40
    // nodes, one more for the repeated reference and at most 46 bytes reserved per node, a block
    // needs no more than 28 + 41 * 46 = 1914 bytes.
    for (size_t tries = 0; refs_of_[d].size() >= per_block_cap && tries < n; ++tries) {
      d = (d + 1) % n;
    }
    if (refs_of_[d].size() >= per_block_cap) Fail("too many big strings for the data blocks");
    const uint8_t kind = big_wide_[i] ? 5 : (i % 4 == 0 ? 4 : 6);
    refs_of_[d].push_back(BigRef{kind, {big_strings_[i]}});
    node_of[i] = {d, refs_of_[d].size() - 1};
  }
  // The first big string was given to data block index 0 above, so index 1 puts its second
  // reference in a different block. With a single data block it is a second node in the same one.
  if (!big_strings_.empty()) {
    const size_t d = (n > 1) ? 1 % n : 0;
    refs_of_[d].push_back(BigRef{4, {big_strings_[0]}});
  }
}

// Numbers past the end count as free, which fills the unused tail of the last bitmap. That test
// must come first, as free_bits_ has no entry for them.
bool Database::FreeInMap(uint32_t block) const {
  return block > last_block_ || free_bits_[block] != 0;
}

// Goes by kind and not by the free bit: block 7 can be marked free in its map and still count as
// converted.
bool Database::Converted(uint32_t block) const {
  BlockKind k = kinds_[block];
  return k != BlockKind::kFreeNoise && k != BlockKind::kFreeHole;
}

std::vector<uint32_t> Database::BlocksOfKind(BlockKind kind) const {
  std::vector<uint32_t> out;
  for (uint32_t b = 1; b <= last_block_; ++b) {
    if (kinds_[b] == kind) out.push_back(b);
  }
  return out;
}

// False for a block that is not a big string. The position found in big_strings_ is also the index
// into big_wide_, so the two must stay parallel.
bool Database::BigStringWide(uint32_t block) const {
  auto it = std::lower_bound(big_strings_.begin(), big_strings_.end(), block);
  return it != big_strings_.end() && *it == block && big_wide_[it - big_strings_.begin()];
}

// Returns the block before encryption. A hole returns early as zeros, matching what the file
// system gives for a range WriteFile skips.
std::vector<uint8_t> Database::PlainBlock(uint32_t block, const RenderOptions& ro) const {
  if (block < 1 || block > last_block_) Fail("block number out of range");
  std::vector<uint8_t> out(block_size_, 0);
  uint8_t* b = out.data();
  const bool le = ro.order == ByteOrder::kLittle;
  if (kinds_[block] == BlockKind::kFreeHole) return out;
  // Noise first: every byte that no field claims is a byte string, the same
  // in both orders.
  Rng noise(options_.seed, block, kNoise);
  noise.Fill(b, block_size_);
  switch (kinds_[block]) {
    case BlockKind::kLabel:
      RenderLabel(b, le);
      break;
    case BlockKind::kMap:
      RenderMap(block, b, le);
      break;
    case BlockKind::kMapArea:
      RenderMapArea(block, b, le);
      break;
    case BlockKind::kFreeNoise:
    case BlockKind::kFreeHole:
      break;
    case BlockKind::kPointer:
      RenderPointer(block, b, le);
      break;
    case BlockKind::kData:
      RenderData(block, b, le, false);
      break;
    case BlockKind::kDirectory:
      RenderData(block, b, le, true);
      break;
    case BlockKind::kMirror:
      RenderMirror(block, b, le, ro.mirror_version);
      break;
    case BlockKind::kBigString:
      RenderBigString(block, b, le, ro.big_string_marker);
      break;
    case BlockKind::kOther:
      RenderOther(block, b, le);
      break;
  }
  return out;
}

// The label stays readable because it carries the key ID needed to find the key. Free blocks stay
// plain too, and for the rest the block number serves as the unit number.
std::vector<uint8_t> Database::StoredBlock(uint32_t block, const RenderOptions& ro) const {
  std::vector<uint8_t> plain = PlainBlock(block, ro);
  if (!encrypted() || block == 1 || !Converted(block)) return plain;
  return zan_test::EncryptUnit(options_.key, block, plain.data(), plain.size());
}

// Returns false with a message in *error, which may be null, and leaves a partly written file
// behind on failure.
bool Database::WriteFile(const std::string& path, const RenderOptions& ro,
                         std::string* error) const {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Captures fd by reference, so it sees both a failed open and the -1 set after a failed close.
  // The message is built before close can change errno.
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + " " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  };
  if (fd < 0) return fail("cannot create");
  // The full size is set up front, so holes are simply not written, and a hole at the end still
  // counts towards the file's length. The cast comes before the multiplication to keep it out of
  // 32 bits.
  const off_t total = static_cast<off_t>(last_block_) * block_size_;
  if (::ftruncate(fd, total) != 0) return fail("cannot size");
  // Consecutive written blocks go out in chunks of about 1 MiB.
  std::vector<uint8_t> chunk;
  off_t chunk_at = 0;
  auto flush = [&]() {
    // pwrite may take fewer bytes than asked, so the loop continues from where it stopped.
    size_t done = 0;
    while (done < chunk.size()) {
      ssize_t w = ::pwrite(fd, chunk.data() + done, chunk.size() - done,
                           chunk_at + static_cast<off_t>(done));
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    chunk.clear();
    return true;
  };
  for (uint32_t blk = 1; blk <= last_block_; ++blk) {
    const off_t at = static_cast<off_t>(blk - 1) * block_size_;
    if (kinds_[blk] == BlockKind::kFreeHole) {
      // A chunk is written at one offset and must be contiguous, so it has to go out before a hole
      // is skipped; otherwise the blocks after the hole would land too low.
      if (!flush()) return fail("cannot write");
      continue;
    }
    if (chunk.empty()) chunk_at = at;
    std::vector<uint8_t> data = StoredBlock(blk, ro);
    chunk.insert(chunk.end(), data.begin(), data.end());
    if (chunk.size() >= (1u << 20) && !flush()) return fail("cannot write");
  }
  if (!flush()) return fail("cannot write");
  if (::close(fd) != 0) {
    // The descriptor must not be closed a second time by fail.
    fd = -1;
    return fail("cannot close");
  }
  return true;
}

// Draws from a stream of its own, so it can be called before or after the body without shifting
// the body's values. RenderPointer and RenderData call it last, when the length of their nodes is
// known.
void Database::RenderHeader(uint32_t block, uint8_t* b, bool le, uint8_t type,
                            uint32_t data_len) const {
  Rng r(options_.seed, block, kContent + 100);
  Writer w{b, le};
  w.U32(dbformat::kDataLengthOffset, data_len);
  b[dbformat::kBlockTypeOffset] = type;
  w.U16(6, static_cast<uint16_t>(r.U32()));
  w.U32(8, r.U32());
  w.U32(12, r.U32());
  w.U32(16, r.U32());
  w.U16(20, static_cast<uint16_t>(r.U32()));
}

// The listed fields first get random values, then those with a required meaning are written over
// them; the order must stay so.
void Database::RenderLabel(uint8_t* b, bool le) const {
  Rng r(options_.seed, 1, kContent);
  Writer w{b, le};
  const dbformat::SizeConstants& sc = *dbformat::LookupSizeConstants(options_.size_index);
  for (size_t off : dbformat::kLabelU16Fields) w.U16(off, static_cast<uint16_t>(r.U32()));
  for (size_t off : dbformat::kLabelU32Fields) w.U32(off, r.U32());
  w.U16(dbformat::kLabelByteOrderOffset, 1);
  w.U16(dbformat::kLabelVolumeCountOffset, 1);
  // The encrypted bit is cleared from the random flags and set again only when there is a key, so
  // it tells the truth while its neighbours stay arbitrary.
  uint16_t flags = static_cast<uint16_t>(r.U32()) & ~dbformat::kLabelFlagEncrypted;
  if (encrypted()) flags |= dbformat::kLabelFlagEncrypted;
  w.U16(dbformat::kLabelFlagsOffset, flags);
  w.U32(dbformat::kLabelSizeIndexOffset, options_.size_index);
  // One map per started range: a last block equal to GBlksPerMap gives 1, and one block more gives
  // 2.
  w.U32(dbformat::kLabelNumMapsOffset,
        static_cast<uint32_t>((last_block_ - 1) / sc.GBlksPerMap + 1));
  w.U32(dbformat::kLabelLastBlockOffset, last_block_);
  if (options_.wide_dir_name) {
    const uint16_t chars[] = {'/', 0x0444, 'b', 0x00E9, '/', 0x4E2D, '/'};
    // The 0x0100 bit goes with 16-bit characters and the low byte is the count, here 0x0107 for 7
    // characters. They are stored in the file's byte order, while the narrow name below is 15
    // plain bytes, alike in both orders.
    w.U16(dbformat::kLabelDirNameLengthOffset, static_cast<uint16_t>(0x0100 | std::size(chars)));
    for (size_t i = 0; i < std::size(chars); ++i) {
      w.U16(dbformat::kLabelDirNameOffset + 2 * i, chars[i]);
    }
  } else {
    const char name[] = "/srv/quarn/gen/";
    w.U16(dbformat::kLabelDirNameLengthOffset, static_cast<uint16_t>(sizeof name - 1));
    std::memcpy(b + dbformat::kLabelDirNameOffset, name, sizeof name - 1);
  }
  // A counted string of 16-bit characters.
  const uint16_t cs[] = {0x0051, 0x2603, 0x0102, 0xFFFE, 0x0A0B};
  w.U16(dbformat::kLabelCountedStringOffset,
        static_cast<uint16_t>(dbformat::kCountedStringWide | std::size(cs)));
  for (size_t i = 0; i < std::size(cs); ++i) {
    w.U16(dbformat::kLabelCountedStringOffset + 2 + 2 * i, cs[i]);
  }
  if (encrypted()) {
    w.U16(dbformat::kLabelKeyIdHeaderOffset, static_cast<uint16_t>(options_.key_id.size()));
    std::memcpy(b + dbformat::kLabelKeyIdOffset, options_.key_id.data(), options_.key_id.size());
  } else {
    w.U16(dbformat::kLabelKeyIdHeaderOffset, 0);
  }
}

void Database::RenderMap(uint32_t block, uint8_t* b, bool le) const {
  const dbformat::SizeConstants& sc = *dbformat::LookupSizeConstants(options_.size_index);
  RenderMapArea(block, b, le);  // fields and words as in any map-area block
  Writer w{b, le};
  b[dbformat::kMapLetterOffset] = dbformat::kMapLetter;
  // Which range this map describes: find m with MapBlockOfRange(m) == block.
  uint64_t range = 0;
  const uint64_t g = static_cast<uint64_t>(sc.GBlksPerMap) * sc.GContiguousMaps;
  // Undoes the placement of maps. The first group holds range 0 at block 2 and range m at
  // GBlksPerMap + 1 + m, so block GBlksPerMap + 2 describes range 1. In a later group k the maps
  // stand together from block k * g + 2, which describes range k * GContiguousMaps.
  if (block == 2) {
    range = 0;
  } else if ((block - 1) / g == 0) {
    range = block - sc.GBlksPerMap - 1;
  } else {
    const uint64_t k = (block - 1) / g;
    range = k * sc.GContiguousMaps + (block - k * g - 2);
  }
  if (range == 0 && options_.first_range_all_in_use) {
    w.U32(dbformat::kMapAllInUseOffset, 0);
    return;  // bitmap left as the noise words written above
  }
  Rng r(options_.seed, block, kContent + 1);
  // The low bit is forced so that the field cannot be 0, which would declare the range fully in
  // use.
  w.U32(dbformat::kMapAllInUseOffset, r.U32() | 1);
  const size_t bitmap = dbformat::MapBitmapOffset(block_size_);
  const uint64_t first = range * sc.GBlksPerMap + 1;
  // A set bit means free. In range 0, word 1, bit 3 stands for block 1 + 32 + 3 = 36. The sum is
  // kept in 64 bits and compared with the last block before it is narrowed.
  for (uint32_t word = 0; word < sc.GBlksPerMap / 32; ++word) {
    uint32_t v = 0;
    for (uint32_t bit = 0; bit < 32; ++bit) {
      const uint64_t blk = first + word * 32 + bit;
      if (blk > last_block_ || FreeInMap(static_cast<uint32_t>(blk))) v |= 1u << bit;
    }
    w.U32(bitmap + word * 4, v);
  }
}

void Database::RenderMapArea(uint32_t block, uint8_t* b, bool le) const {
  Rng r(options_.seed, block, kContent);
  Writer w{b, le};
  for (size_t off : dbformat::kMapFieldOffsets) w.U32(off, r.U32());
  for (size_t off = dbformat::kMapWordsOffset; off + 4 <= block_size_; off += 4) {
    w.U32(off, r.U32());
  }
}

// Packs variable-length nodes up to a random target size. Each is a 4-byte word, the key, 0 to 3
// bytes of padding and a pointer of 2 to 4 bytes; key and padding bytes are left as noise.
void Database::RenderPointer(uint32_t block, uint8_t* b, bool le) const {
  Rng r(options_.seed, block, kContent);
  Writer w{b, le};
  const uint8_t type = kPointerTypes[block % 4];
  const size_t target = 28 + 64 + r.Below(block_size_ - 28 - 64);
  size_t pos = dbformat::kBlockHeaderSize;
  for (uint32_t node = 0;; ++node) {
    const bool long_form = (r.U32() & 1) != 0;
    const uint32_t k = 2 + node % 3;  // pointer width: 2, 3, 4
    const uint32_t pad = r.Below(4);
    uint32_t key = long_form ? r.Below(60) : r.Below(30);
    // Makes the node length a multiple of 4, which frees the two low bits of the word for the
    // padding count. With pad 2, pointer width 3 and a drawn key of 5, the key grows to 7, the
    // length is 16 and the low bits hold 16 | 2 = 18.
    key = AlignKey(4 + pad + k, key);
    const uint32_t len = 4 + key + pad + k;
    if (pos + len > target) break;
    uint32_t word;
    // The long form keeps the key length from bit 22 and the node length below bit 10; the short
    // form keeps them from bit 12 and below bit 6. The masks let random bits into the remaining
    // places only, so they cannot disturb a length.
    if (long_form) {
      word = dbformat::kNodeBit31 | (key << 22) | (r.U32() & 0x003FFC00u) | len | pad;
    } else {
      word = (key << 12) | (r.U32() & 0x7FFC0FC0u) | len | pad;
    }
    w.U32(pos, word);
    const uint32_t value = r.U32() % (last_block_ + 1);
    uint8_t* ptr = b + pos + 4 + key + pad;
    // Stores the low k bytes of the value. For 70000 (0x11170) and width 2 these are 70 11 in
    // little-endian order and 11 70 in big-endian.
    for (uint32_t i = 0; i < k; ++i) {
      const uint32_t shift = 8 * (le ? i : k - 1 - i);
      ptr[i] = static_cast<uint8_t>(value >> shift);
    }
    pos += len;
  }
  RenderHeader(block, b, le, type, static_cast<uint32_t>(pos - dbformat::kBlockHeaderSize));
}

// Serves data and directory blocks. Ordinary nodes are added only while room remains for the
// planned big string references, so the loop cannot end with one of them unplaced.
void Database::RenderData(uint32_t block, uint8_t* b, bool le, bool directory) const {
  Rng r(options_.seed, block, kContent);
  Writer w{b, le};
  const std::vector<BigRef>* refs = nullptr;
  if (!directory) {
    auto it = std::lower_bound(data_blocks_.begin(), data_blocks_.end(), block);
    refs = &refs_of_[static_cast<size_t>(it - data_blocks_.begin())];
  }
  const size_t capacity = block_size_;
  // Room kept for the big string reference nodes: each is at most
  // 4 + 26 (key) + 3 (pad) + 1 + 4 + 4 per block.
  size_t reserve = 0;
  if (refs) {
    for (const BigRef& ref : *refs) reserve += 38 + 4 * ref.blocks.size();
  }
  size_t target = 28 + 200 + r.Below(static_cast<uint32_t>(capacity - 28 - 200));
  // The target may be raised to hold the references but must not pass the block's end.
  target = std::max(target, 28 + reserve);
  if (target > capacity) Fail("data block too small for its big string references");
  size_t pos = dbformat::kBlockHeaderSize;
  size_t next_ref = 0;
  for (uint32_t node = 0;; ++node) {
    const uint32_t pad = r.Below(4);
    uint32_t key = r.Below(24);
    uint32_t vlen = 0;
    int kind;  // -1: node without bit 31
    const BigRef* ref = nullptr;
    const bool refs_left = refs && next_ref < refs->size();
    if (directory) {
      kind = -2;
      key = AlignKey(pad + 15, key);
    } else {
      kind = static_cast<int>(node % 10) - 1;  // -1, then 0 .. 8, cycling
      // Kinds 4 to 6 name big string blocks, so the cycle must not invent them: 4 and 6 become 3,
      // and 5 becomes 7, whose values are plain bytes.
      if (kind == 4 || kind == 5 || kind == 6) kind = 3 + 4 * (kind % 2);  // refs come from plan
      switch (kind) {
        case -1:
          vlen = r.Below(20);
          break;
        case 0:
          vlen = 4 * (1 + r.Below(6));
          break;
        case 1:
          vlen = 9;
          break;
        case 2:
          vlen = 2 * (1 + r.Below(8));
          break;
        case 3:
        case 7:
          vlen = r.Below(12);
          break;
        case 8:
          vlen = 8;
          break;
      }
      key = AlignKey(5 + pad + vlen, key);
      const uint32_t len = 5 + key + pad + vlen;
      // A reference replaces every third node while some are left, and also any ordinary node that
      // would not fit. Its share leaves the reserve as it is placed.
      if (refs_left && (node % 3 == 1 || pos + len + reserve > target)) {
        ref = &(*refs)[next_ref++];
        reserve -= 38 + 4 * ref->blocks.size();
        kind = ref->kind;
        vlen = 4 + 4 * static_cast<uint32_t>(ref->blocks.size());
        // The key is cut below 24 and grows by at most 3 in alignment, so it stays within the 26
        // bytes the reserve allows for.
        key = AlignKey(5 + pad + vlen, key % 24);
      }
    }
    const uint32_t len = directory ? pad + key + 15 : 5 + key + pad + vlen;
    // Reference nodes skip this test, their room having been set aside; the loop ends at the first
    // ordinary node that does not fit.
    if (ref == nullptr && pos + len + reserve > target) break;
    uint8_t* n = b + pos;
    // Random bits go to 13 to 21 only, between the node length and padding below and the key
    // length above.
    const uint32_t noise = r.U32() & 0x003FE000u;
    if (directory) {
      w.U32(pos, (key << 22) | noise | len | pad);
      w.U32(pos + pad + key + dbformat::kDirFieldDelta1, r.U32());
      w.U32(pos + pad + key + dbformat::kDirFieldDelta2, r.U32());
    } else if (kind == -1) {
      w.U32(pos, (key << 22) | noise | len | pad);
    } else {
      w.U32(pos, dbformat::kNodeBit31 | (key << 22) | noise | len | pad);
      uint8_t* v = n + 4 + key + pad;
      v[0] = static_cast<uint8_t>(kind);
      // Value offsets count from the byte after the type byte.
      Writer vw{v + 1, le};
      switch (kind) {
        case 0:
          for (uint32_t i = 0; i < vlen; i += 4) vw.U32(i, r.U32());
          break;
        case 1:
          vw.U64(1, r.Next());
          break;  // v[1] is a plain byte
        case 2:
          for (uint32_t i = 0; i < vlen; i += 2) vw.U16(i, static_cast<uint16_t>(r.U32()));
          break;
        case 8:
          vw.U64(0, r.Next());
          break;
        case 4:
        case 5:
        case 6:
          vw.U32(0, r.U32());
          // A node shared by two big strings lists both numbers here, after one random word.
          for (size_t i = 0; i < ref->blocks.size(); ++i) vw.U32(4 + 4 * i, ref->blocks[i]);
          break;
        default:
          break;  // bytes only
      }
    }
    pos += len;
  }
  RenderHeader(block, b, le, directory ? dbformat::kTypeDirectory : dbformat::kTypeData,
               static_cast<uint32_t>(pos - dbformat::kBlockHeaderSize));
}

// The values are drawn before the layout is chosen, so both versions and both byte orders carry
// the same ones.
void Database::RenderMirror(uint32_t block, uint8_t* b, bool le, uint32_t version) const {
  Rng r(options_.seed, block, kContent);
  Writer w{b, le};
  // Logical values, named by their version 2 offsets.
  const uint32_t f36 = r.U32() | 1;
  // The shift clears the top bit, so adding 1 for the field at 896 cannot wrap to 0.
  const uint64_t f40 = r.Next() >> 1;
  const uint64_t f48 = r.Next();
  const uint32_t f820 = r.U32();
  const uint64_t f864 = r.Next();
  const uint32_t f872 = r.U32(), f876 = r.U32();
  const uint64_t f880 = r.Next();
  const uint32_t f888 = r.U32();
  const uint32_t f892 = r.U32() | 1;  // non-zero and
  const uint64_t f896 = f40 + 1;      // one above the field at 40: the move rule holds
  b[dbformat::kBlockTypeOffset] = dbformat::kTypeMirrorInfo;
  w.U32(32, version);
  w.U32(36, f36);
  w.U64(40, f40);
  w.U64(48, f48);
  w.U32(820, f820);
  if (le && version == 1) {
    // Version 1 in a little-endian file: the fields from 864 on stand 4
    // bytes lower.
    w.U64(860, f864);
    w.U32(868, f872);
    w.U32(872, f876);
    w.U64(876, f880);
    w.U32(884, f888);
    w.U32(888, f892);
    w.U64(892, f896);
    return;
  }
  // Version 2 layout (and a big-endian version 1 block, which already has
  // it). The bytes after the fields are those that followed them in version
  // 1, and 860..863 keep the low half of the field at 864 as a
  // little-endian version 1 block had it before its fields moved up.
  std::memmove(b + 904, b + 900, 40);
  // Written little-endian whatever the block's own order is.
  StoreU32(b + 860, static_cast<uint32_t>(f864), true);
  // These writes must follow the move above: the field at 896 covers bytes 896 to 903, and the
  // move reads from 900.
  w.U64(864, f864);
  w.U32(872, f872);
  w.U32(876, f876);
  w.U64(880, f880);
  w.U32(888, f888);
  w.U32(892, f892);
  w.U64(896, f896);
}

void Database::RenderBigString(uint32_t block, uint8_t* b, bool le, uint8_t marker) const {
  Rng r(options_.seed, block, kContent);
  Writer w{b, le};
  // The + 1 lets the data length reach the whole space after the header as well as 0.
  RenderHeader(block, b, le, dbformat::kTypeBigString, r.Below(block_size_ - 28 + 1));
  b[dbformat::kBigStringMarkerOffset] = marker;
  // Runs to the end of the block, not just to the drawn data length. Narrow strings keep the noise
  // bytes, which are the same in both orders.
  if (BigStringWide(block)) {
    for (size_t off = 28; off + 2 <= block_size_; off += 2) {
      w.U16(off, static_cast<uint16_t>(r.U32()));
    }
  }
}

// Leaves the body as noise, so nothing past the header depends on the byte order.
void Database::RenderOther(uint32_t block, uint8_t* b, bool le) const {
  Rng r(options_.seed, block, kContent);
  const uint8_t type = kOtherTypes[r.Below(std::size(kOtherTypes))];
  RenderHeader(block, b, le, type, r.Below(block_size_ - 28 + 1));
}

}  // namespace dbgen
