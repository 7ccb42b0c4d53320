// The state of one orderflip run: the settings from the command line, what
// the label says, the database key, the block buffers, the map queue and the
// file handles. One record per run, passed to every step that needs it.
#ifndef ZAN_TOOLS_ORDERFLIP_OFSTATE_H_
#define ZAN_TOOLS_ORDERFLIP_OFSTATE_H_

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "aes.h"
#include "blockio.h"
#include "label.h"
#include "size_table.h"

// Largest block of any supported size.
#define OF_MAX_BLOCK 65536

// The outcome of a step that can end the run: ok, or the message the
// program prints before it ends with status 1 (possibly empty).
struct Status {
  bool ok = true;
  std::string message;
  bool to_stderr = false;  // the message goes to standard error

  static Status Ok() { return Status(); }
  // A failure whose message is formatted like printf.
  static Status Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

// A map block met in the block loop before its range, in native order.
struct QueuedMap {
  uint32_t blk;
  std::vector<unsigned char> data;
};

struct OrderflipRun {
  // ---- Settings ----
  const char* dbname = nullptr;
  // Mode: 1 to big-endian, 0 to little-endian, -1 report only, -2 check
  // only (kCheckMode). In the toggle
  // form it is set once the file's order is known.
  int convrt = 0;
  // 1 when an option form (-b, -l, -r) was used, 0 for the toggle form.
  int newver = 0;
  // Order word of the toggle form: 0 none, 1 "big", 2 "little".
  int orderword = 0;

  // ---- From the label ----
  // 1 when the file is big-endian now (label byte 1026 is 0).
  int srcbig = 0;
  // Block-size index, the block size and the map geometry.
  uint32_t IsBigDB = 0;
  uint32_t BlkSiz = 0;
  uint32_t blkspermap = 0;
  uint32_t contigmaps = 0;
  uint32_t maxsatblks = 0;
  uint32_t totmaps = 0;
  uint32_t lastblk = 0;
  const dbformat::SizeConstants* sizes = nullptr;
  // Manager directory name length field and whether the name is 16-bit.
  uint32_t dirnamelen = 0;
  int uniname = 0;
  // 1 when the label marks the database encrypted; its key's schedules.
  int encrypted = 0;
  aes_enc_schedule db_enc_ectx{};
  aes_dec_schedule db_enc_dctx{};
  int db_enc_init = 0;

  // ---- Buffers ----
  unsigned char labelbuf[dbformat::kLabelDataSize] = {};
  // The block buffer and the end of its node area (offset 28 + data length).
  alignas(16) unsigned char bbuf[OF_MAX_BLOCK] = {};
  uint32_t dataend = 0;
  // The block in bbuf as it was read, to put back a block whose write
  // stopped part-way.
  unsigned char oldbuf[OF_MAX_BLOCK] = {};
  // Second block buffer, for big string blocks, and the block as read.
  alignas(16) unsigned char bigbuf[OF_MAX_BLOCK] = {};
  unsigned char bigold[OF_MAX_BLOCK] = {};
  // The current map in native order and its block number (0 before the first).
  alignas(16) unsigned char mapbuff4k[OF_MAX_BLOCK] = {};
  uint32_t CurMapBlk = 0;
  // Maps met in the block loop before their range, first in first out.
  std::deque<QueuedMap> maps;

  // ---- Handles ----
  FILE* flabel = nullptr;
  SeqReader fin;
  SeqWriter fout;
  // Random-access descriptor (read and write) used to read maps ahead and to
  // read and write big string blocks; -1 when not open.
  int frw = -1;
};

// The current system error as "Error %d=(%s)".
std::string cve_strerror();

#endif  // ZAN_TOOLS_ORDERFLIP_OFSTATE_H_
