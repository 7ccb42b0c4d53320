// The block loop's window (BlockWindow in ofstate.h): loading a run of
// blocks with one read and making each readable in clear, and storing the
// converted ones with one write per stretch. The cipher work on a window is
// spread over st.workers when there are several.
#ifndef ZAN_TOOLS_ORDERFLIP_WINDOW_H_
#define ZAN_TOOLS_ORDERFLIP_WINDOW_H_

#include <cstdint>

#include "ofstate.h"

// Allocates the window for st.window_bytes (whole blocks, at least one).
// False when memory runs out.
bool WindowOpen(OrderflipRun& st);
void WindowClose(OrderflipRun& st);

// Reads blocks from `first` on (as many as the window holds, up to the last
// block) with one read and makes each one's slot of `out` hold it in clear.
// Blocks the read did not reach are not held (see BlockWindow::count).
void WindowLoad(OrderflipRun& st, uint32_t first);

// The slot of block `blk`, which the window holds.
unsigned char* WindowSlot(const OrderflipRun& st, uint32_t blk);

// Puts block `blk` back in its slot as it was read and takes it off the
// blocks to write.
void WindowRevert(OrderflipRun& st, uint32_t blk);

// Encrypts the blocks to write and writes them: from the first to the last
// block to write, with the blocks between them that are not converted
// written back as they were read, except blocks of zeros (holes stay holes).
// Before anything is written the file must still be the one whose label was
// read and reach the end of the last block. A write that stops part-way puts
// the block it stopped in back as it was; the failure names that block. The
// window holds nothing afterwards, whatever the outcome.
Status WindowStore(OrderflipRun& st);

#endif  // ZAN_TOOLS_ORDERFLIP_WINDOW_H_
