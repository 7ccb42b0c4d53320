// orderflip: converts one database file between big-endian and
// little-endian layout in place, block by block.
//
//   orderflip -b[ig] file      convert to big-endian
//   orderflip -l[ittle] file   convert to little-endian
//   orderflip -r[eport] file   report the order and block size only
//   orderflip -c[heck] file    check, read-only, that the in-use blocks are
//                              in the label's order
//   orderflip file [big|little]
//                              convert to the other order; the optional word
//                              states the order the file is in now
//
// Exit status: 0 after a completed conversion or a check that found the
// file whole; 1 for every error, for a file already in the requested order,
// after a report and after a check that did not. Output goes to
// standard output with CR LF line ends; the keyfile dialogue of an encrypted
// database goes to standard error.
#ifndef ZAN_TOOLS_ORDERFLIP_ORDERFLIP_H_
#define ZAN_TOOLS_ORDERFLIP_ORDERFLIP_H_

#include <cstddef>
#include <cstdint>

#include "label.h"
#include "ofstate.h"

// The mode (convrt) of a read-only check.
inline constexpr int kCheckMode = -2;

// Runs the whole program; prints the message of a failure and returns the
// exit status. `window_bytes`, `threads` and `notes_step`, when not 0,
// replace the size of the block window, the number of threads for the
// cipher work and the growth of the progress record's notes between two
// compactions (test builds use tiny ones to exercise their edges).
int orderflip_main(int argc, char** argv, size_t window_bytes = 0, unsigned threads = 0,
                   uint64_t notes_step = 0, uint64_t print_sync_bytes = 0);

// Sets *used when block `b` (an ordinary block) is marked in use by its
// map, taking the map from the queue or reading it ahead as needed. Fails
// when the map cannot be found or read.
Status IsUsedInMap(OrderflipRun& st, uint32_t b, bool* used);

// The label step, in parts. Refuses the formats this program does not
// handle (IsBigDB must be set).
Status CheckFormat(const OrderflipRun& st, const dbformat::Label& label);
// Checks the requested direction against the file's order; settles convrt.
Status CheckRequest(OrderflipRun& st);
// Takes the block size and map geometry of IsBigDB (a supported index).
void TakeGeometry(OrderflipRun& st);
// Decodes the label in st.labelbuf into *label and takes the file's order,
// size index and geometry from it; refuses what CheckFormat refuses.
Status TakeLabel(OrderflipRun& st, dbformat::Label* label);
// Reads the label from `fd` into st.labelbuf, then as TakeLabel.
Status ReadLabel(OrderflipRun& st, int fd, dbformat::Label* label);
// Prints the file's order and block size.
void ReportOrderAndBlockSize(const OrderflipRun& st);
// Obtains the key of an encrypted database through the keyfile dialogue.
Status ObtainKey(OrderflipRun& st, const dbformat::Label& label);

#endif  // ZAN_TOOLS_ORDERFLIP_ORDERFLIP_H_
