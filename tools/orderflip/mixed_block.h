// A block whose conversion a crash cut short on its way to the disk: each
// 512-byte sector holds either the bytes from before the conversion or the
// bytes it wrote. Given which, and the bytes from before around every inner
// sector boundary (taken when the block was converted), both states of the
// whole block are worked out again with one walk of its conversion.
//
// Why one walk is enough: the walk reads every field that decides the
// block's layout in the order from before (the converted sectors' fields
// read reversed, fields that cross a boundary read from the kept bytes), so
// it follows the block's true layout; and reversing a field is its own
// inverse, so the same walk turns the converted sectors back while it turns
// the others forward. This holds only for blocks whose conversion does
// nothing but reverse fields in place, and sets the mark of a big string
// block, which the run notes (RebuildsFromSectors).
#ifndef ZAN_TOOLS_ORDERFLIP_MIXED_BLOCK_H_
#define ZAN_TOOLS_ORDERFLIP_MIXED_BLOCK_H_

#include <cstddef>
#include <cstdint>

#include "ofstate.h"

// The bytes kept per block: for each inner sector boundary b, the block in
// clear before its conversion at [b - 8, b + 8), or [b - 8, b + 24) when
// the database is encrypted (a chain cannot recover the 16 bytes after a
// boundary where the states change).
size_t BoundaryBytesSize(const OrderflipRun& st);

// Copies those bytes of `plain` (a block in clear, before its conversion)
// to `out` (BoundaryBytesSize bytes).
void TakeBoundaryBytes(const OrderflipRun& st, const uint8_t* plain, uint8_t* out);

// Whether block `blk` (in clear at `plain`, before its conversion) can be
// worked out by RebuildMixedBlock: its conversion only reverses fields in
// place, but for the mark of a big string block, which the run notes. The
// label and mirror information blocks change more, and are kept whole.
bool RebuildsFromSectors(const OrderflipRun& st, uint32_t blk, const uint8_t* plain);

// What the run noted of a big string block it converted: its mark before,
// and whether its characters are 16-bit.
struct BigStringNote {
  uint8_t marker = 0;  // before the conversion
  uint8_t wide = 0;    // 16-bit characters, as the conversion took them
};

// Works out block `blk` before and after its conversion into `before_out`
// and `after_out` (in clear), from `mixed`, the block in clear as it stands
// (an encrypted one decrypted as one chain), whose sector i holds the state
// before when before_sector[i]; `boundary` as TakeBoundaryBytes gave it;
// `big`, the note of a big string block (null for other blocks). Neither
// reports nor touches anything beyond the block. The results are right
// only when the inputs are: the caller checks them against the block's
// sector prints. False for a big string block without its note.
bool RebuildMixedBlock(OrderflipRun& st, uint32_t blk, const uint8_t* mixed,
                       const bool* before_sector, const uint8_t* boundary, const BigStringNote* big,
                       uint8_t* before_out, uint8_t* after_out);

#endif  // ZAN_TOOLS_ORDERFLIP_MIXED_BLOCK_H_
