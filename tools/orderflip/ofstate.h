// Process-wide state of one orderflip run: the settings from the command
// line, what the label says, the block buffers and the file handles. One
// conversion per process; the block converters and the block loop share it.
#ifndef ZAN_TOOLS_ORDERFLIP_OFSTATE_H_
#define ZAN_TOOLS_ORDERFLIP_OFSTATE_H_

#include <cstdint>
#include <cstdio>

// Largest block of any supported size.
#define OF_MAX_BLOCK 65536

// Mode: 1 to big-endian, 0 to little-endian, -1 report only. In the toggle
// form it is set once the file's order is known.
extern int convrt;
// 1 when an option form (-b, -l, -r) was used, 0 for the toggle form.
extern int newver;
// 1 when the file is big-endian now (label byte 1026 is 0).
extern int srcbig;
// Block-size index from the label, the block size and the map geometry.
extern uint32_t IsBigDB;
extern uint32_t BlkSiz;
extern uint32_t blkspermap;
extern uint32_t contigmaps;
extern uint32_t maxsatblks;
extern uint32_t totmaps;
extern uint32_t lastblk;
// Manager directory name length field and whether the name is 16-bit.
extern uint32_t dirnamelen;
extern int uniname;
// 1 when the label marks the database encrypted (its key is then in
// db_enc_ectx / db_enc_dctx, see keyfile.h).
extern int encrypted;

// The block buffer and the end of its node area (offset 28 + data length).
extern unsigned char bbuf[OF_MAX_BLOCK];
extern uint32_t dataend;

// Random-access descriptor (read and write) used to read maps ahead and to
// read and write big string blocks; -1 when not open.
extern int frw;

// The current system error as "Error %d=(%s)".
const char* cve_strerror();

#endif  // ZAN_TOOLS_ORDERFLIP_OFSTATE_H_
