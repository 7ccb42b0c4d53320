// Test database generator: builds one logical database and renders it as a
// database file in either byte order, optionally encrypted.
//
// The logical content is planned once from the options (block kinds, free
// blocks, big string references) and every block's values are drawn from a
// generator seeded by (seed, block number), so a block renders the same
// logical values in both byte orders. Each rendering writes those values
// directly in the requested order; no rendering is derived by converting
// another.
//
// What a database holds:
//   - block 1: the label (byte-order word, size index, flags, map count,
//     last block, manager directory name, counted strings, key ID);
//   - map blocks and map-area blocks at the places the format prescribes,
//     with bitmaps that mark some blocks free; block 7 (a map-area block)
//     is marked free in its map, which must not matter;
//   - block 3: a mirror information block (type 17), `mibver` 1, whose
//     fields satisfy the version 1 -> 2 move rule;
//   - block 4: a directory block (type 9);
//   - other blocks: pointer blocks of types 2, 6, 66, 70 (2-, 3- and 4-byte
//     pointers, both node word forms), data blocks with nodes of every value
//     kind, big string blocks (type 24, 8- and 16-bit) each referenced from
//     a data node (the first one twice), blocks of other types, and free
//     blocks filled with noise;
//   - with `dense_per_range`, only the first blocks of each range are
//     written; the rest of the range is free and left as a hole (sparse
//     file), so databases of several map ranges stay small on disk.
//
// Encryption (options.key non-empty): every block but the label is
// encrypted with AES-CBC under the key, the IV of block n being AES(key,
// n as 32-bit big-endian || 12 zero bytes). Free blocks hold noise and holes
// stay zero; neither is encrypted. The label carries flag 0x0800 and the
// key ID.
//
// Example:
//   dbgen::Options o;
//   o.size_index = 2; o.blocks = 300; o.seed = 7;
//   dbgen::Database db(o);
//   db.WriteFile("/tmp/le.dat", {dbgen::ByteOrder::kLittle}, &err);
//   // What orderflip -b must produce:
//   db.WriteFile("/tmp/be.dat", {dbgen::ByteOrder::kBig, dbgen::kMarkerBig, 2}, &err);
#ifndef ZAN_TESTS_DBGEN_DBGEN_H_
#define ZAN_TESTS_DBGEN_DBGEN_H_

#include <cstdint>
#include <string>
#include <vector>

namespace dbgen {

enum class ByteOrder { kLittle, kBig };

inline constexpr uint8_t kMarkerNever = 0x00;  // never converted
inline constexpr uint8_t kMarkerBig = 0xAA;
inline constexpr uint8_t kMarkerLittle = 0xBB;

struct Options {
  uint32_t size_index = 1;  // 1 to 5
  // Number of blocks (the label's last block). Raised when needed so that
  // the map of the range holding the last block exists; see Database::
  // last_block() for the value used. At least 32.
  uint32_t blocks = 64;
  uint64_t seed = 1;
  // When non-zero, only the first `dense_per_range` blocks of every map
  // range hold content; the rest of each range is free and left as a hole.
  uint32_t dense_per_range = 0;
  // Range 0 has no free block and its map's field at offset 28 is 0 (the
  // bitmap then holds noise, since it is not consulted).
  bool first_range_all_in_use = false;
  // Manager directory name in 16-bit characters (length field above 255).
  bool wide_dir_name = false;
  // Database key (16, 24 or 32 bytes; empty: not encrypted) and its ID
  // (1 to 63 bytes, stored in the label).
  std::vector<uint8_t> key;
  std::string key_id;
};

// How to render: byte order, the marker byte of every big string block,
// and the mirror information block's version (1 or 2). A version 1 block
// is laid out like version 2 except in a little-endian file, where its
// fields from offset 860 on stand 4 bytes lower.
struct RenderOptions {
  ByteOrder order = ByteOrder::kLittle;
  uint8_t big_string_marker = kMarkerNever;
  uint32_t mirror_version = 1;
};

enum class BlockKind {
  kLabel,
  kMap,
  kMapArea,
  kFreeNoise,  // free in its map, holds noise
  kFreeHole,   // free in its map, never written (zeros)
  kPointer,
  kData,
  kDirectory,
  kMirror,
  kBigString,
  kOther,  // in use, a block type without nodes: only the header is known
};

const char* BlockKindName(BlockKind kind);

class Database {
 public:
  // Plans the database. Aborts (test-tree code) on options it cannot honour
  // (index outside 1..5, bad key or key ID length).
  explicit Database(const Options& options);

  const Options& options() const { return options_; }
  uint32_t last_block() const { return last_block_; }
  uint32_t block_size() const { return block_size_; }
  bool encrypted() const { return !options_.key.empty(); }

  BlockKind Kind(uint32_t block) const { return kinds_[block]; }
  // True for every block that orderflip rewrites: the label, maps, map-area
  // blocks and every in-use block (big string blocks are all referenced).
  bool Converted(uint32_t block) const;
  std::vector<uint32_t> BlocksOfKind(BlockKind kind) const;
  // Big string blocks and whether each holds 16-bit characters.
  const std::vector<uint32_t>& big_strings() const { return big_strings_; }
  bool BigStringWide(uint32_t block) const;

  // The plain (decrypted) content of one block, block_size() bytes.
  std::vector<uint8_t> PlainBlock(uint32_t block, const RenderOptions& ro) const;
  // The block as stored in the file: PlainBlock, encrypted when the
  // database is (never for the label, free blocks or holes).
  std::vector<uint8_t> StoredBlock(uint32_t block, const RenderOptions& ro) const;

  // Writes the whole file (created or truncated), holes left unwritten.
  bool WriteFile(const std::string& path, const RenderOptions& ro, std::string* error) const;

 private:
  struct BigRef {
    uint8_t kind;  // 4, 5 or 6
    std::vector<uint32_t> blocks;
  };
  void Plan();
  void RenderLabel(uint8_t* b, bool le) const;
  void RenderMap(uint32_t block, uint8_t* b, bool le) const;
  void RenderMapArea(uint32_t block, uint8_t* b, bool le) const;
  void RenderPointer(uint32_t block, uint8_t* b, bool le) const;
  void RenderData(uint32_t block, uint8_t* b, bool le, bool directory) const;
  void RenderMirror(uint32_t block, uint8_t* b, bool le, uint32_t version) const;
  void RenderBigString(uint32_t block, uint8_t* b, bool le, uint8_t marker) const;
  void RenderOther(uint32_t block, uint8_t* b, bool le) const;
  void RenderHeader(uint32_t block, uint8_t* b, bool le, uint8_t type, uint32_t data_len) const;
  bool FreeInMap(uint32_t block) const;

  Options options_;
  uint32_t last_block_ = 0;
  uint32_t block_size_ = 0;
  std::vector<BlockKind> kinds_;              // index: block number (0 unused)
  std::vector<uint8_t> free_bits_;            // 1: marked free in its map
  std::vector<uint32_t> big_strings_;         // big string blocks, ascending
  std::vector<uint8_t> big_wide_;             // parallel to big_strings_
  std::vector<std::vector<BigRef>> refs_of_;  // per data block index in data_blocks_
  std::vector<uint32_t> data_blocks_;         // data blocks, ascending
};

}  // namespace dbgen

#endif  // ZAN_TESTS_DBGEN_DBGEN_H_
