// The block loop's windows (BlockWindow in ofstate.h): reading a run of
// blocks with one read and making each readable in clear, and writing the
// converted ones with one write per stretch. The cipher work on a window is
// spread over st.workers when there are several; reads and writes may run
// on threads of their own (st.reader, st.writer) while another window is
// converted.
#ifndef ZAN_TOOLS_ORDERFLIP_WINDOW_H_
#define ZAN_TOOLS_ORDERFLIP_WINDOW_H_

#include <cstdint>

#include "ofstate.h"

// Allocates every window for st.window_bytes (whole blocks, at least one).
// False when memory runs out.
bool WindowsOpen(OrderflipRun& st);
void WindowsClose(OrderflipRun& st);

// Reads blocks from `first` on into `w` (as many as it holds, up to the last
// block) with one read; an unencrypted database's blocks are then in clear
// in `out`. Blocks the read did not reach are not held (BlockWindow::count).
// Touches nothing of `st` but `w`, so it may run on a thread of its own.
void WindowRead(const OrderflipRun& st, BlockWindow& w, uint32_t first);

// Decrypts the blocks of an encrypted database into `out`.
void WindowDecrypt(OrderflipRun& st, BlockWindow& w);

// Before the window's blocks are converted, when the record guards writes
// with prints: takes what it needs of each block in clear (BlockWindow::
// boundary and whole).
void WindowTakeBoundaries(const OrderflipRun& st, BlockWindow& w);

// Whether the run guards its writes with prints (and takes what they need).
inline bool Printing(const OrderflipRun& st) {
  return !st.dry && st.guard && st.guard->UsesPrints();
}

// After the window is sealed, when the record guards writes with prints:
// the prints of the blocks to be written (BlockWindow::after_prints).
void WindowTakeAfterPrints(const OrderflipRun& st, BlockWindow& w);

// The slot of block `blk` in the window being converted, which holds it.
unsigned char* WindowSlot(const OrderflipRun& st, uint32_t blk);

// Puts block `blk` back in its slot of the window being converted as it was
// read and takes it off the blocks to write.
void WindowRevert(OrderflipRun& st, uint32_t blk);

// Makes `out` hold what is to be written: the blocks to write encrypted,
// and the blocks between them that are not converted as they were read.
void WindowSeal(OrderflipRun& st, BlockWindow& w);

// Writes a sealed window: from the first to the last block to write, one
// write per stretch, leaving out blocks of zeros that are not converted
// (holes stay holes). Before anything is written the file must still be the
// one whose label was read and reach the end of the last block. A write
// that stops part-way puts the block it stopped in back as it was; the
// failure names that block. Touches nothing of `st` but `w`.
Status WindowWrite(const OrderflipRun& st, BlockWindow& w);

// Waits for the reads and writes handed to their threads; the failure of a
// write among them, if any (each is returned once).
Status WindowsSettle(OrderflipRun& st);

// Waits for the write handed over that holds block `blk`, if one does, so
// that the file holds what the loop made of the block; the failure of that
// write, if it failed (returned once). Writes of other blocks go on.
Status WindowsSettleBlock(OrderflipRun& st, uint32_t blk);

#endif  // ZAN_TOOLS_ORDERFLIP_WINDOW_H_
