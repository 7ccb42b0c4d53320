// Read-only structural checks of single database blocks, in a given byte
// order. They accept exactly what the byte-order converter can walk without
// reporting damage, so a block that passes is one the tools would convert
// as a well-formed block:
//   - a map block carries the letter 'm' at offset 40;
//   - a mirror information block (type 17) has `mibver` 1 or 2;
//   - every other block has a node area that ends within the block; the
//     nodes of pointer, data and directory blocks follow one another up to
//     the node area's end without a zero-length node, and every field the
//     converter would reverse lies within its node and the block; a data
//     node's value kind is at most 8 and its big string references name
//     blocks 2 to the last block.
// A block of random bytes (a block decrypted with the wrong key, or read in
// the wrong state) passes only by chance: its data length must fall within
// the block, which a random 32-bit value does with odds of about
// block size / 2^32, and its nodes must then hold up too.
#ifndef ZAN_DBFORMAT_BLOCK_CHECK_H_
#define ZAN_DBFORMAT_BLOCK_CHECK_H_

#include <cstddef>
#include <cstdint>

namespace dbformat {

// Why a block failed its check: a fixed description and the offset within
// the block where the walk stopped.
struct BlockFault {
  const char* what = "";
  size_t offset = 0;
};

// True when `block` (`size` bytes) is recognisably a map block.
bool CheckMapBlock(const uint8_t* block, size_t size, BlockFault* fault = nullptr);

// True when `block` (`size` bytes, decrypted), read in the given byte
// order, is a well-formed ordinary block of the kind its type byte names.
// `last_block` bounds the big string references of data nodes.
bool CheckOrdinaryBlock(const uint8_t* block, size_t size, bool little_endian, uint32_t last_block,
                        BlockFault* fault = nullptr);

}  // namespace dbformat

#endif  // ZAN_DBFORMAT_BLOCK_CHECK_H_
