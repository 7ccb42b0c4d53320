// The state of one orderflip run: the settings from the command line, what
// the label says, the database key, the block buffers, the map queue and the
// file handles. One record per run, passed to every step that needs it.
#ifndef ZAN_TOOLS_ORDERFLIP_OFSTATE_H_
#define ZAN_TOOLS_ORDERFLIP_OFSTATE_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "aes.h"
#include "byte_reader.h"
#include "label.h"
#include "progress_file.h"
#include "progress_guard.h"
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

// The blocks the loop works on: a run of consecutive blocks read with one
// read, converted in memory and written back with one write per stretch of
// blocks to write. `in` keeps the bytes as the file holds them (to put back
// a block whose write stopped part-way, and for blocks that are not
// rewritten); `out` holds each block's current content in clear: as read
// (decrypted) until the block is converted, then converted. Encryption
// happens just before the write.
// Windows in the block loop's ring: one converted, one read meanwhile, and
// the rest sealed and waiting to be written (with prints, their record
// entries are made durable together).
inline constexpr size_t kWindows = 6;

struct BlockWindow {
  uint32_t first = 0;   // number of the block in slot 0
  uint32_t wanted = 0;  // blocks asked for (slots in use)
  uint32_t count = 0;   // blocks read whole, from slot 0
  int read_errno = 0;   // why fewer than `wanted` were read (0: end of file)
  uint32_t slots = 0;   // capacity in blocks
  unsigned char* in = nullptr;
  unsigned char* out = nullptr;
  std::vector<uint8_t> write;  // per slot: 1 when `out` is to be written
  bool held = false;           // blocks are loaded and not yet written out
  // Tickets of this window's read and write on their threads, and the
  // outcome of the write (once it ran).
  uint64_t read_ticket = 0;
  uint64_t store_ticket = 0;
  Status stored;
  bool stored_reported = false;
  // The blocks of its last write handed over, [store_first, store_end).
  uint32_t store_first = 0;
  uint32_t store_end = 0;
  // What the progress record must note before this window is written (see
  // resume.h), gathered while it is converted.
  std::vector<uint8_t> notes;
  // Big string blocks before the window that its blocks refer to, converted
  // and to be written with it: the bytes as stored, and as to be written.
  struct Behind {
    uint32_t blk;
    std::vector<unsigned char> stored;
    std::vector<unsigned char> converted;
  };
  std::vector<Behind> behind;
  // With writes guarded by sector prints: per slot, the bytes around its
  // inner sector boundaries before its conversion (mixed_block.h), and 1
  // when it cannot be worked out from its sectors, so that the record keeps
  // it whole instead.
  std::vector<uint8_t> boundary;
  std::vector<uint8_t> whole;
  // And the prints of each sector of its blocks as read and as to be
  // written, taken while the bytes are fresh in the cache (the reading
  // thread takes the first, the loop the second once the window is sealed).
  std::vector<uint32_t> before_prints;
  std::vector<uint32_t> after_prints;
  // Per sector of the blocks to be written: whether the record keeps it
  // whole, worked out by the loop with the prints (dbformat::AfterPrints).
  std::unique_ptr<bool[]> kept;
  bool take_prints = false;  // set when the read is handed over
  // The window's turn in the block loop (1 for the first window of a pass),
  // set when it is handed over to be written; and, with prints, whether the
  // write of an earlier window made its record entries durable already
  // (the windows sealed by the time a window is written go with it, in one
  // sync of the record). `committed` is touched only by the task that
  // writes windows while the window is handed over.
  uint64_t turn = 0;
  mutable bool committed = false;

  bool Holds(uint32_t blk) const { return held && blk >= first && blk - first < count; }
};

class Workers;
class IoThread;
struct UndoNotes;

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
  // -resume (1) or -rollback (2) of an interrupted conversion; 0 otherwise.
  int recover = 0;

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

  // ---- Tuning ----
  // Bytes of the block window (rounded down to whole blocks, at least one),
  // and threads for the cipher work (0: as many as there are processors).
  size_t window_bytes = 1 << 20;
  unsigned threads = 0;

  // ---- Buffers ----
  unsigned char labelbuf[dbformat::kLabelDataSize] = {};
  // A block buffer of its own (for converting a single block), the block
  // being converted (`cur`: bbuf, or a slot of the window) and the end of its
  // node area (offset 28 + data length).
  alignas(16) unsigned char bbuf[OF_MAX_BLOCK] = {};
  unsigned char* cur = bbuf;
  uint32_t dataend = 0;
  // Second block buffer, for big string blocks, and the block as read.
  alignas(16) unsigned char bigbuf[OF_MAX_BLOCK] = {};
  unsigned char bigold[OF_MAX_BLOCK] = {};
  // The current map in native order and its block number (0 before the first).
  alignas(16) unsigned char mapbuff4k[OF_MAX_BLOCK] = {};
  uint32_t CurMapBlk = 0;
  // Maps met in the block loop before their range, first in first out.
  std::deque<QueuedMap> maps;

  // ---- The block loop ----
  // Three windows in turn: one converted (`win`), one written and one read
  // meanwhile, each on a thread of its own (none on a single processor).
  BlockWindow windows[kWindows];
  BlockWindow* win = &windows[0];
  // The turn of the last window sealed and handed over to be written:
  // windows up to it may have their record entries made durable together.
  std::atomic<uint64_t> sealed_turn{0};
  std::unique_ptr<IoThread> reader;
  std::unique_ptr<IoThread> writer;
  // Set by the first write of a window that fails: no later window is
  // written. Touched only by the task that writes windows.
  bool stores_stopped = false;
  // Blocks the loop goes over: loop_first .. loop_last (1 .. lastblk but
  // when an interrupted run is completed or undone).
  uint32_t loop_first = 1;
  uint32_t loop_last = 0;
  // Blocks in [other_lo, other_hi) are stored in the order the loop converts
  // to (the part an interrupted run converted, or left): maps read ahead
  // from there are taken in that order.
  uint32_t other_lo = 0;
  uint32_t other_hi = 0;
  // The loop only reads and converts in memory, writing and printing
  // nothing: it rebuilds the maps and the big string blocks noted for later
  // as an interrupted run had them where it stopped.
  bool dry = false;
  // Set while one block is converted on its own (mixed_block.h): no other
  // block is converted with it, and the walk reads the block's fields
  // through `mixed` when that is set.
  bool alone = false;
  const dbformat::MixedOrder* mixed = nullptr;
  // Undoing a conversion: what it changed beyond what converting back
  // restores (null otherwise).
  const UndoNotes* undo = nullptr;
  // Blocks an interrupted conversion left as they were (bad blocks), which
  // going over its converted part again skips; null otherwise.
  const std::set<uint32_t>* left_alone = nullptr;
  // The progress record of the run's writes and the guard that keeps it;
  // none in the report and check modes.
  std::unique_ptr<dbformat::ProgressFile> record;
  std::unique_ptr<dbformat::BatchGuard> guard;
  // Growth of the record's notes between two compactions (0: sixteen
  // batches), and the size at which they are compacted next (0: not yet
  // set for this run; kept by whichever thread writes the batches, as the
  // record is).
  uint64_t notes_step = 0;
  mutable uint64_t notes_compact_at = 0;
  // Conversions guard their writes with sector prints, and the file is
  // synced after every so many bytes written (print_notes.h).
  uint64_t print_sync_bytes = uint64_t{1} << 30;

  // The block the loop is converting (0 outside the loop).
  uint32_t loop_block = 0;
  // Big string blocks referred to from a block before them, converted when
  // the loop reaches them, in the window: block number -> 16-bit flag of
  // the first reference.
  std::map<uint32_t, int> pending_big;
  std::unique_ptr<Workers> workers;

  // ---- The file ----
  // The one descriptor (read and write) on the file, opened once for the
  // label and used for every block, so the file cannot change under the run
  // by a rename; -1 when not open.
  int frw = -1;

  OrderflipRun();
  ~OrderflipRun();
  OrderflipRun(const OrderflipRun&) = delete;
  OrderflipRun& operator=(const OrderflipRun&) = delete;
};

// The current system error as "Error %d=(%s)", or "Unexpected end of file"
// when errno is 0 (a read that found the file's end).
std::string cve_strerror();

#endif  // ZAN_TOOLS_ORDERFLIP_OFSTATE_H_
