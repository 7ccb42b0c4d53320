// Checks that the file being converted is still the one whose label was
// read, and still long enough, before blocks are written to it: another
// process may cut the file short or rename another file over its name while
// a conversion runs, and a write past the file's end would grow it again.
#ifndef ZAN_TOOLS_ORDERFLIP_FILEGUARD_H_
#define ZAN_TOOLS_ORDERFLIP_FILEGUARD_H_

#include <cstdint>

#include "ofstate.h"

// Fails when the file's name no longer leads to the file open on st.frw
// (replaced or removed); `blk` is the first block that would be written.
// Passes when no descriptor is open (the label was read without one).
Status CheckSameFile(const OrderflipRun& st, uint32_t blk);

// Fails when the file now ends before byte `end`; the message names the
// first block past the file's end.
Status CheckFileEnd(const OrderflipRun& st, uint64_t end);

// Both checks, for a write of the bytes up to `end`, starting with block
// `blk`.
Status CheckBeforeWrite(const OrderflipRun& st, uint64_t end, uint32_t blk);

// The failure of a read of block `blk` that came back short: the file was
// cut short (errno 0: it ended before the block), or the read error.
// `message` is the read error's format (block, error text).
Status ReadFailure(const OrderflipRun& st, const char* message, uint32_t blk);

#endif  // ZAN_TOOLS_ORDERFLIP_FILEGUARD_H_
