// Byte-order conversions of single blocks, one per block kind. Each reverses
// every multi-byte field of its block in place in `st.cur` (st.bbuf, or the
// block loop's slot of the block, already decrypted), reading every field that decides something
// in the file's current order (`st.srcbig`). Damage inside a block is
// reported on standard output and stops (or skips part of) that block's
// walk; every field is read through a bounds-checked reader, so nothing here
// reads or writes outside the block buffers, whatever the block holds.
#ifndef ZAN_TOOLS_ORDERFLIP_CVBLOCKS_H_
#define ZAN_TOOLS_ORDERFLIP_CVBLOCKS_H_

#include <cstdint>

#include "ofstate.h"

// Reverses 2 or 4 bytes in place; any other width means 8.
void swap(unsigned char* p, int width);

// Converts the label block in cur: the fixed label words, the 16-bit
// manager directory name (when the length field is above 255) and the
// counted strings at 1792 and 1920. Characters are reversed only within
// their own slot.
void CvLabel(OrderflipRun& st);

// Converts a map or map-area block of BlkSiz bytes at `buf`: the 32-bit
// fields at 0, 28, 44, 48, 52, 56 and every 32-bit word from 132 on.
void CvMap(const OrderflipRun& st, unsigned char* buf);

// Reverses the generic header of cur and sets `dataend`. Returns 1, or 0
// after "Skip a bad block" when the node area would end past the block (the
// block must then be skipped, not written).
int CvHeader(OrderflipRun& st, uint32_t blk);

// Converts the nodes of a pointer block (types 2, 6, 66, 70) in cur, up to
// `dataend`.
void CvPointer(OrderflipRun& st, uint32_t blk);

// Converts the nodes of a data (type 8) or directory (type 9) block in cur,
// up to `dataend`; big string blocks referred to by data nodes are
// converted through CvBigUni. Fails only when a big string block cannot be
// read or written.
Status CvData(OrderflipRun& st, uint32_t blk);

// Converts big string block `blk` (16-bit characters when `wide`): convert,
// mark with the new order. Where the block stands decides how:
//   - past the block the loop is converting: it is noted in st.pending_big
//     and converted when the loop reaches it (ConvertPendingBigString);
//   - in the loop's window: converted there, written with the window;
//   - otherwise through the descriptor `frw`: read, decrypt, convert,
//     encrypt, write.
// Returns 1 on success (also when the marker says the block is already in
// the target order, and when it is noted for later), 0 on failure. A read
// or write failure also sets `*fatal` to the failure that ends the run.
int CvBigUni(OrderflipRun& st, uint32_t blk, int wide, Status* fatal);

// Converts big string block `blk` in clear at `big` (16-bit characters
// when `wide`) and marks it with the new order, whatever mark it bears; 0
// after a report when its data length does not fit the block.
int CvBigStringAlone(const OrderflipRun& st, uint32_t blk, int wide, unsigned char* big);

// Turns big string block `big` (BlkSiz bytes in clear) back from what
// converting it made of it: its data length and header fields reversed again, its 16-bit
// characters too when `wide`, and `marker`, its byte-order mark before the
// conversion, put back. Each byte it changes stays in its own 512-byte
// sector, so a block written only in part is turned back sector by sector.
void RevertBigString(const OrderflipRun& st, unsigned char* big, uint8_t marker, int wide);

// Converts big string block `blk` if an earlier block noted it, now that
// the window holds it; a failure is reported as a lost block and the run
// goes on. Fails only when the block could not be read.
Status ConvertPendingBigString(OrderflipRun& st, uint32_t blk);

// Undoing a conversion (st.undo, with st.srcbig the order it converted to):
// puts back every big string block it noted that still bears the mark it
// gave, each a batch of its own with the record's position at `done`.
Status UndoBigStrings(OrderflipRun& st, uint64_t done);

// Brings a version 1 mirror information block in cur to version 2 and
// reverses its fields.
void CvMirrorBlock(OrderflipRun& st);

// Encrypts or decrypts block `blk` of BlkSiz bytes in place with the
// database key.
void EncryptBlockInPlace(const OrderflipRun& st, unsigned char* buf, uint32_t blk);
void DecryptBlockInPlace(const OrderflipRun& st, unsigned char* buf, uint32_t blk);

#endif  // ZAN_TOOLS_ORDERFLIP_CVBLOCKS_H_
