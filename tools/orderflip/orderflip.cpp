#include "orderflip.h"

#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "block_layout.h"
#include "block_map.h"
#include "check.h"
#include "cvblocks.h"
#include "file_io.h"
#include "fileguard.h"
#include "io_thread.h"
#include "key_sample.h"
#include "keyfile.h"
#include "label.h"
#include "process_guard.h"
#include "resume.h"
#include "size_table.h"
#include "window.h"
#include "workers.h"

namespace {

// Most threads the cipher work is spread over.
constexpr unsigned kMaxThreads = 16;

Status Usage() {
  return Status::Fail(
      "\r\nUsage:  orderflip [-option] file1 [file2 ... file8]\r\n"
      "\r\n\t-option = -b[ig], -l[ittle], -r[eport], or -c[heck]\r\n"
      "\r\n\tor: orderflip -resume file, or orderflip -rollback file\r\n");
}

// A failure that ends the run with status 1 and nothing more to say.
Status Stop() { return Status::Fail("%s", ""); }

Status ParseArgs(OrderflipRun& st, int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "?") == 0) return Usage();
  // Whole words, since -r alone asks for a report.
  if (strcasecmp(argv[1], "-resume") == 0 || strcasecmp(argv[1], "-rollback") == 0) {
    st.recover = std::tolower(static_cast<unsigned char>(argv[1][2])) == 'e' ? 1 : 2;
    st.newver = 1;
    if (argc < 3) return Usage();
    st.dbname = argv[2];
    return Status::Ok();
  }
  if (argv[1][0] == '-') {
    switch (std::tolower(static_cast<unsigned char>(argv[1][1]))) {
      case 'b':
        st.convrt = 1;
        break;
      case 'l':
        st.convrt = 0;
        break;
      case 'r':
        st.convrt = -1;
        break;
      case 'c':
        st.convrt = kCheckMode;
        break;
      default:
        return Usage();
    }
    st.newver = 1;
    if (argc < 3) return Usage();
    st.dbname = argv[2];
    return Status::Ok();
  }
  st.newver = 0;
  st.dbname = argv[1];
  if (argc >= 3) {
    if (strcasecmp(argv[2], "big") == 0) {
      st.orderword = 1;
    } else if (strcasecmp(argv[2], "little") == 0) {
      st.orderword = 2;
    }
  }
  return Status::Ok();
}

// Report mode on a file that cannot be opened for writing (a raw device):
// read the label with direct I/O.
Status ReadLabelDirect(OrderflipRun& st) {
  int fd = ::open(st.dbname, O_RDONLY | O_DIRECT);
  if (fd < 0) {
    return Status::Fail("Error direct opening database file %s for reading. %s\r\n", st.dbname,
                        cve_strerror().c_str());
  }
  void* aligned = nullptr;
  Status s;
  if (posix_memalign(&aligned, 4096, sizeof st.labelbuf) != 0 ||
      read_next(fd, aligned, sizeof st.labelbuf) != sizeof st.labelbuf) {
    s = Status::Fail("\r\nerror reading map block of database file. %s\r\n",
                     cve_strerror().c_str());
  } else {
    std::memcpy(st.labelbuf, aligned, sizeof st.labelbuf);
  }
  std::free(aligned);
  ::close(fd);
  return s;
}

// Opens the file once, for every block of the run, and reads the label.
Status ReadLabel(OrderflipRun& st) {
  st.frw = ::open(st.dbname, O_RDWR);
  if (st.frw < 0) {
    if (st.convrt == -1 && st.newver == 1 && errno == EINVAL) return ReadLabelDirect(st);
    return Status::Fail("Error opening database file %s for reading. %s\r\n", st.dbname,
                        cve_strerror().c_str());
  }
  errno = 0;
  if (read_at(st.frw, st.labelbuf, sizeof st.labelbuf, 0) != sizeof st.labelbuf) {
    return Status::Fail("\r\nerror reading map block of database file. %s\r\n",
                        cve_strerror().c_str());
  }
  return Status::Ok();
}

// ---- The label step ----

}  // namespace

// Formats this program no longer handles.
Status CheckFormat(const OrderflipRun& st, const dbformat::Label& label) {
  if (st.IsBigDB == dbformat::kLegacySizeIndex) {
    return Status::Fail("This is a 2k database and is no longer supported by orderflip\r\n");
  }
  if (st.IsBigDB > dbformat::kMaxSizeIndex) {
    return Status::Fail(
        "This database has an unknown block size index (%u) and is not supported by "
        "orderflip\r\n",
        st.IsBigDB);
  }
  if (label.volume_count > 1) {
    return Status::Fail(
        "This is a multivolume database and is no longer supported by orderflip\r\n");
  }
  return Status::Ok();
}

// The requested direction against the file's order; settles convrt.
Status CheckRequest(OrderflipRun& st) {
  if (st.newver == 0) {
    if (!st.srcbig && st.orderword == 1) {
      return Status::Fail("This is a little-endian database but you have specified big-endian\r\n");
    }
    if (st.srcbig && st.orderword == 2) {
      return Status::Fail("This is a big-endian database but you have specified little-endian\r\n");
    }
    st.convrt = st.srcbig ? 0 : 1;
  } else if (!st.srcbig && st.convrt == 0) {
    return Status::Fail(
        "This database is already little-endian and does not require conversion.\r\n");
  } else if (st.srcbig && st.convrt == 1) {
    return Status::Fail("This database is already big-endian and does not require conversion.\r\n");
  }
  return Status::Ok();
}

void TakeGeometry(OrderflipRun& st) {
  st.sizes = dbformat::LookupSizeConstants(st.IsBigDB);
  st.BlkSiz = st.sizes->BLSize;
  st.blkspermap = st.sizes->GBlksPerMap;
  st.contigmaps = st.sizes->GContiguousMaps;
  st.maxsatblks = st.sizes->GMaxSATBlks;
}

Status TakeLabel(OrderflipRun& st, dbformat::Label* label) {
  dbformat::DecodeLabel(st.labelbuf, sizeof st.labelbuf, label);
  st.srcbig = label->little_endian ? 0 : 1;
  st.IsBigDB = label->size_index;
  Status s = CheckFormat(st, *label);
  if (s.ok) TakeGeometry(st);
  return s;
}

Status ReadLabel(OrderflipRun& st, int fd, dbformat::Label* label) {
  errno = 0;
  if (read_at(fd, st.labelbuf, sizeof st.labelbuf, 0) != sizeof st.labelbuf) {
    return Status::Fail("\r\nerror reading map block of database file. %s\r\n",
                        cve_strerror().c_str());
  }
  return TakeLabel(st, label);
}

void ReportOrderAndBlockSize(const OrderflipRun& st) {
  std::printf("This database is %s\r\n", st.srcbig ? "big-endian." : "little-endian.");
  std::printf("This database has a block size of %d Bytes.\r\n", static_cast<int>(st.BlkSiz));
}

// The key of an encrypted database, through the keyfile dialogue.
Status ObtainKey(OrderflipRun& st, const dbformat::Label& label) {
  st.encrypted = 1;
  std::printf("Database is marked as encrypted.");
  if (!label.KeyIdLengthValid()) {
    return Status::Fail("Illegal database encryption key ID length in label block:%d\n",
                        label.key_id_header);
  }
  std::fflush(stdout);
  keyfile_error error;
  if (!get_key_from_keyfile(static_cast<int>(label.key_id_len), label.key_id.data(),
                            &st.db_enc_ectx, &st.db_enc_dctx, &error)) {
    Status s = Status::Fail("%s%s", error.message.c_str(),
                            error.fatal ? "" : "Error processing keyfile.\n");
    s.to_stderr = true;
    return s;
  }
  st.db_enc_init = 1;
  return Status::Ok();
}

namespace {

// The key ID of the label matched the key's, but another keyfile may hold
// another key under that ID, and blocks converted with it would be lost:
// before anything is written, the blocks tell whether the key is theirs.
Status CheckKeyFitsBlocks(const OrderflipRun& st, const dbformat::Label& label) {
  const dbformat::KeySample sample = dbformat::SampleUnderKey(
      st.frw,
      dbformat::DatabaseBlocks(st.BlkSiz, static_cast<uint64_t>(label.last_block) * st.BlkSiz,
                               &st.db_enc_ectx, &st.db_enc_dctx));
  if (sample.Refutes()) {
    Status s = Status::Fail(
        "\r\nThe key given for key ID %.*s does not decrypt this database's blocks (%llu "
        "judged, all random): it is not the key the database is encrypted with.\r\n",
        static_cast<int>(label.key_id_len), reinterpret_cast<const char*>(label.key_id.data()),
        static_cast<unsigned long long>(sample.judged));
    s.to_stderr = true;
    return s;
  }
  return Status::Ok();
}

void ReportMapsAndDirectory(OrderflipRun& st, const dbformat::Label& label) {
  st.totmaps = label.num_maps;
  st.lastblk = label.last_block;
  std::printf("\r\nThis database has %d map%s.\r\nThe last block is %d.\r\n",
              static_cast<int>(st.totmaps), st.totmaps > 1 ? "s" : "",
              static_cast<int>(st.lastblk));
  st.dirnamelen = label.dir_name_field;
  if (st.dirnamelen <= dbformat::kMaxNarrowDirNameLength) {
    std::printf("\r\nOriginal manager directory is %.*s\r\n", static_cast<int>(st.dirnamelen),
                reinterpret_cast<const char*>(label.dir_name.data()));
  } else {
    st.uniname = 1;
  }
}

// Reads and reports the label, validates the request and obtains the key of
// an encrypted database.
Status getprimaryinfo(OrderflipRun& st) {
  dbformat::Label label;
  Status s = TakeLabel(st, &label);
  if (s.ok) s = CheckRequest(st);
  if (!s.ok) return s;
  ReportOrderAndBlockSize(st);
  if (st.convrt == -1) return Stop();

  // A string that names more characters than its slot would be reversed
  // across the fields that follow it.
  dbformat::OverlongLabelString overlong;
  if (dbformat::FindOverlongLabelString(label, &overlong)) {
    return Status::Fail(
        "\r\nThe label block is damaged: its %s (length at offset %d) names %u characters, "
        "more than its slot holds.\r\n",
        overlong.name, static_cast<int>(overlong.offset), overlong.chars);
  }
  if (label.encrypted) {
    s = ObtainKey(st, label);
    if (s.ok) s = CheckKeyFitsBlocks(st, label);
    if (!s.ok) return s;
  }
  ReportMapsAndDirectory(st, label);
  return Status::Ok();
}

// ---- Maps ----

Status QueueMap(OrderflipRun& st, uint32_t blk, const unsigned char* native) {
  try {
    st.maps.push_back(QueuedMap{blk, std::vector<unsigned char>(native, native + st.BlkSiz)});
  } catch (const std::bad_alloc&) {
    return Status::Fail("\r\nCould not allocate maplist, out of memory");
  }
  return Status::Ok();
}

Status ReadMapAhead(OrderflipRun& st, uint32_t m) {
  if (m > st.lastblk) {
    return Status::Fail("\r\nReadCurMap block points to block (%d) that is not in the fileset.",
                        static_cast<int>(m));
  }
  if (st.win->Holds(m)) {
    // Already read, and held in clear.
    std::memcpy(st.mapbuff4k, WindowSlot(st, m), st.BlkSiz);
  } else {
    // The file must hold what the loop made of the block.
    Status settled = WindowsSettleBlock(st, m);
    if (!settled.ok) return settled;
    errno = 0;
    if (read_at(st.frw, st.mapbuff4k, st.BlkSiz, static_cast<off_t>(m - 1) * st.BlkSiz) !=
        st.BlkSiz) {
      return ReadFailure(st,
                         errno == ESPIPE ? "\r\nReadCurMap failed to seek block #%d. %s"
                                         : "\r\nReadCurMap failed to read block #%d. %s",
                         m);
    }
    if (st.encrypted) DecryptBlockInPlace(st, st.mapbuff4k, m);
  }
  if (st.mapbuff4k[dbformat::kMapLetterOffset] != dbformat::kMapLetter) {
    st.CurMapBlk = 0;
    return Status::Fail("\r\nReadCurMap read a bad map block, block #%d. type = %c.",
                        static_cast<int>(m), st.mapbuff4k[dbformat::kMapLetterOffset]);
  }
  // A map in the part an interrupted run converted (or put back) is in the
  // order the loop converts to.
  const bool other = m >= st.other_lo && m < st.other_hi;
  if (other ? !st.srcbig : st.srcbig) CvMap(st, st.mapbuff4k);
  st.CurMapBlk = m;
  return Status::Ok();
}

// ---- The block loop ----

// What the loop does with a block once it is converted: write it, leave it
// as it is, or leave it as it was read after the conversion started on it.
enum class Next { kWrite, kSkip, kSkipTouched };

// Makes the window's copy of block `b` the current block; a block the read
// did not reach ends the run.
Status TakeBlock(OrderflipRun& st, const char* message, uint32_t b) {
  if (!st.win->Holds(b)) {
    errno = st.win->read_errno;
    return ReadFailure(st, message, b);
  }
  st.cur = WindowSlot(st, b);
  return Status::Ok();
}

Status ConvertLabelBlock(OrderflipRun& st) {
  Status s = TakeBlock(st, "\r\nError read label block #%d. %s\r\n", 1);
  if (s.ok) CvLabel(st);
  return s;
}

// Map and map-area blocks are converted whether or not a map marks them in
// use; a map met before its range is queued in native order.
Status ConvertMapBlock(OrderflipRun& st, uint32_t b, dbformat::BlockPlace place) {
  Status s = TakeBlock(st, "\r\nError read map block #%d. %s\r\n", b);
  if (!s.ok) return s;
  const bool queue = place == dbformat::BlockPlace::kMap && b != st.CurMapBlk;
  if (queue && !st.srcbig) s = QueueMap(st, b, st.cur);
  CvMap(st, st.cur);
  if (s.ok && queue && st.srcbig) s = QueueMap(st, b, st.cur);
  return s;
}

// The stored bytes of block `b` of the window being converted.
const unsigned char* StoredSlot(const OrderflipRun& st, uint32_t b) {
  return st.win->in + static_cast<size_t>(b - st.win->first) * st.BlkSiz;
}

// A mirror information block. Undoing a conversion puts back its bytes as
// they were stored, since its version step is not undone by converting.
void ConvertMirror(OrderflipRun& st, uint32_t b) {
  if (st.undo != nullptr) {
    const auto noted = st.undo->mirror.find(b);
    if (noted != st.undo->mirror.end()) {
      std::memcpy(st.cur, noted->second.data(), st.BlkSiz);
      if (st.encrypted) DecryptBlockInPlace(st, st.cur, b);
      return;
    }
  }
  if (st.record && st.undo == nullptr && !st.dry) {
    NoteMirrorBlock(&st.win->notes, b, StoredSlot(st, b), st.BlkSiz);
  }
  CvMirrorBlock(st);
}

// Any other block: converted by its type when its map marks it in use.
Status ConvertOrdinaryBlock(OrderflipRun& st, uint32_t b, Next* next) {
  bool used = false;
  Status s = IsUsedInMap(st, b, &used);
  if (!s.ok) return s;
  if (!used) {
    *next = Next::kSkip;
    return Status::Ok();
  }
  s = TakeBlock(st, "\r\nError read block #%d. %s\r\n", b);
  if (!s.ok) return s;
  // A bad block the conversion left as it was is not read in the order it
  // was converted to (where it might pass for a good one).
  if (st.left_alone != nullptr && st.left_alone->count(b) != 0) {
    *next = Next::kSkip;
    return Status::Ok();
  }
  const uint8_t type = st.cur[dbformat::kBlockTypeOffset];
  if (type == dbformat::kTypeBigString) {
    *next = Next::kSkip;
  } else if (type == dbformat::kTypeMirrorInfo) {
    ConvertMirror(st, b);
  } else if (!CvHeader(st, b)) {
    *next = Next::kSkipTouched;
    if (st.record && st.undo == nullptr && !st.dry) NoteLeftAlone(&st.win->notes, b);
  } else if (type == dbformat::kTypeData || type == dbformat::kTypeDirectory) {
    s = CvData(st, b);
  } else if (dbformat::IsPointerType(type) && st.dataend > dbformat::kBlockHeaderSize) {
    CvPointer(st, b);
  }
  return s;
}

Status ConvertBlock(OrderflipRun& st, uint32_t b, Next* next) {
  *next = Next::kWrite;
  if (b == 1) return ConvertLabelBlock(st);
  const dbformat::BlockPlace place = dbformat::ClassifyBlock(b, *st.sizes);
  if (place == dbformat::BlockPlace::kMap || place == dbformat::BlockPlace::kMapArea) {
    return ConvertMapBlock(st, b, place);
  }
  return ConvertOrdinaryBlock(st, b, next);
}

// Converts the blocks of the window, in order; a failure leaves the block it
// happened in as it was read.
Status ConvertWindow(OrderflipRun& st) {
  BlockWindow& w = *st.win;
  for (uint32_t i = 0; i < w.wanted; ++i) {
    const uint32_t b = w.first + i;
    st.loop_block = b;
    Status s;
    if (!st.pending_big.empty() && st.pending_big.begin()->first == b) {
      s = ConvertPendingBigString(st, b);
    }
    Next next = Next::kWrite;
    if (s.ok) s = ConvertBlock(st, b, &next);
    st.cur = st.bbuf;
    if (!s.ok) {
      WindowRevert(st, b);
      st.loop_block = 0;
      return s;
    }
    if (next == Next::kWrite) {
      w.write[i] = 1;
    } else if (next == Next::kSkipTouched) {
      WindowRevert(st, b);
    }
    if (b % 1000 == 0 && !st.dry) {
      std::printf("\r%d blocks (%.0d%%)     ", static_cast<int>(b),
                  static_cast<int>(100 * static_cast<uint64_t>(b) / st.lastblk));
      std::fflush(stdout);
    }
  }
  st.loop_block = 0;
  return Status::Ok();
}

// Reads `w` from block `first` on, on the reading thread when there is one.
void PostRead(OrderflipRun& st, BlockWindow* w, uint32_t first) {
  w->stored = Status::Ok();
  w->stored_reported = false;
  w->notes.clear();
  w->behind.clear();
  w->take_prints = Printing(st);
  auto task = [&st, w, first] { WindowRead(st, *w, first); };
  if (st.reader) {
    w->read_ticket = st.reader->Post(task);
  } else {
    task();
  }
}

// Writes the sealed window `w`, on the writing thread when there is one
// (which writes the windows in order); after a failed write no later window
// is written.
void PostStore(OrderflipRun& st, BlockWindow* w) {
  w->store_first = w->first;
  w->store_end = w->first + w->wanted;
  auto task = [&st, w] {
    if (st.stores_stopped) {
      w->held = false;
      return;
    }
    w->stored = WindowWrite(st, *w);
    if (!w->stored.ok) st.stores_stopped = true;
  };
  if (st.writer) {
    w->store_ticket = st.writer->Post(task);
  } else {
    task();
  }
}

// Makes `w` ready to be written as the window of turn `turn` of the pass:
// its blocks to write encrypted, the prints the record takes of them, and
// no record entries of an earlier turn of the same slot counted as its own.
void SealForStore(OrderflipRun& st, BlockWindow* w, uint64_t turn) {
  WindowSeal(st, *w);
  if (Printing(st)) WindowTakeAfterPrints(st, *w);
  w->turn = turn;
  w->committed = false;
  st.sealed_turn.store(turn, std::memory_order_release);
}

// The block loop over windows in turn: while one window is converted, the
// next is read and the one before is written. A failure may leave reads and
// writes handed over still running.
Status ConvertWindows(OrderflipRun& st) {
  auto ring = [&st](size_t k) { return &st.windows[k % kWindows]; };
  st.sealed_turn.store(0, std::memory_order_relaxed);
  PostRead(st, ring(0), st.loop_first);
  uint64_t first = st.loop_first;
  for (size_t k = 0; first <= st.loop_last; ++k) {
    BlockWindow* cur = ring(k);
    if (st.reader) st.reader->WaitFor(cur->read_ticket);
    const uint64_t next = first + cur->wanted;
    if (next <= st.loop_last) {
      // The window to read into was handed over to be written kWindows - 1
      // turns ago.
      BlockWindow* ahead = ring(k + 1);
      if (st.writer && ahead->store_ticket != 0) st.writer->WaitFor(ahead->store_ticket);
      if (!ahead->stored.ok) {
        ahead->stored_reported = true;
        return ahead->stored;
      }
      PostRead(st, ahead, static_cast<uint32_t>(next));
    }
    st.win = cur;
    WindowDecrypt(st, *cur);
    if (Printing(st)) WindowTakeBoundaries(st, *cur);
    Status s = ConvertWindow(st);
    if (!s.ok) return s;
    if (st.dry) {
      cur->held = false;
    } else {
      SealForStore(st, cur, k + 1);
      PostStore(st, cur);
    }
    first = next;
  }
  return WindowsSettle(st);
}

// The block loop; it returns only once the reads and writes it handed over
// have run, whether it failed or not.
Status ConvertFile(OrderflipRun& st) {
  if (st.loop_first > st.loop_last) return Status::Ok();
  const Status s = ConvertWindows(st);
  if (!s.ok) {
    if (st.reader) st.reader->WaitAll();
    if (st.writer) st.writer->WaitAll();
  }
  return s;
}

// Checks, before anything is written, that the file is still the one whose
// label was read and holds the blocks the label names; sets up the window
// and the threads for the cipher work.
Status PrepareLoop(OrderflipRun& st) {
  if (st.lastblk == 0) {
    errno = 0;
    return Status::Fail("\r\nError reading label block. %s\r\n", cve_strerror().c_str());
  }
  Status s = CheckSameFile(st, 1);
  if (!s.ok) return s;
  // A shorter file would be left half converted.
  struct stat sb;
  if (fstat(st.frw, &sb) == 0 && S_ISREG(sb.st_mode) &&
      static_cast<uint64_t>(sb.st_size) < static_cast<uint64_t>(st.lastblk) * st.BlkSiz) {
    return Status::Fail("\r\nThe file %s holds fewer blocks than its last block %d.\r\n", st.dbname,
                        static_cast<int>(st.lastblk));
  }
  if (!WindowsOpen(st)) {
    return Status::Fail("\r\nCould not allocate the block buffers, out of memory");
  }
  st.loop_first = 1;
  st.loop_last = st.lastblk;
  // Each window's writes are one batch of the progress record.
  if (!st.recover) {
    s = CreateRecord(st, st.srcbig == 0, static_cast<uint64_t>(st.windows[0].slots) * st.BlkSiz);
    if (!s.ok) return s;
  }
  if (st.record) {
    const dbformat::ProgressSlot& slot = st.record->current();
    st.guard =
        std::make_unique<dbformat::BatchGuard>(st.record.get(), st.frw, slot.mode, slot.limit,
                                               static_cast<uint64_t>(st.lastblk) * st.BlkSiz);
    // A conversion costs the record the prints of its writes and a few
    // bytes per block; undoing one keeps the original bytes of each batch.
    if (slot.mode != dbformat::kProgressRollback) {
      st.guard->UsePrints(st.print_sync_bytes);
      st.guard->SetCallerEntries(NoteLength);
    }
  }
  const unsigned threads = st.threads != 0 ? st.threads : Workers::Available(kMaxThreads);
  if (threads > 1) {
    st.reader = std::make_unique<IoThread>();
    st.writer = std::make_unique<IoThread>();
    if (st.encrypted) st.workers = std::make_unique<Workers>(threads);
  }
  return Status::Ok();
}

// ---- Completing or undoing an interrupted conversion ----

// The label step of a run that takes up an interrupted conversion: the
// label must be in the order the record says it is in now (`big`) and
// describe the file the record was made for; the key is asked for as usual.
Status RecoveryLabel(OrderflipRun& st, bool big) {
  dbformat::Label label;
  Status s = ReadLabel(st, st.frw, &label);
  if (!s.ok) return s;
  const dbformat::ProgressIdentity& id = st.record->identity();
  if (st.srcbig != (big ? 1 : 0) || id.unit_size != st.BlkSiz ||
      id.data_end != static_cast<uint64_t>(label.last_block) * st.BlkSiz) {
    return Status::Fail(
        "\r\nThe label of %s does not fit its progress record (order, block size or last "
        "block). Only the blocks of the interrupted batch were put back as they were.\r\n",
        st.dbname);
  }
  ReportOrderAndBlockSize(st);
  if (label.encrypted) {
    s = ObtainKey(st, label);
    if (s.ok) s = CheckKeyFitsBlocks(st, label);
    if (!s.ok) return s;
  }
  ReportMapsAndDirectory(st, label);
  return Status::Ok();
}

// Goes over blocks first .. last converting from the order `from_big`,
// with [other_lo, other_hi) stored in the other order; only rebuilding the
// loop's state when `dry`.
Status Pass(OrderflipRun& st, bool from_big, uint32_t first, uint32_t last, uint32_t other_lo,
            uint32_t other_hi, bool dry) {
  st.srcbig = from_big ? 1 : 0;
  st.loop_first = first;
  st.loop_last = last;
  st.other_lo = other_lo;
  st.other_hi = other_hi;
  st.dry = dry;
  Status s = ConvertFile(st);
  st.dry = false;
  for (BlockWindow& w : st.windows) {
    w.held = false;
    w.store_ticket = 0;
  }
  return s;
}

// -resume and -rollback, or the choice made at the terminal.
Status RunRecovery(OrderflipRun& st, Recovery action) {
  const dbformat::ProgressIdentity& id = st.record->identity();
  const dbformat::ProgressSlot slot = st.record->current();
  const bool to_big = id.operation == kOpToBig;
  const uint64_t unit = id.unit_size;
  // Blocks [converted_from, converted_to) are in the new order once the
  // batch in flight is put back; the others in the old one.
  const bool rolling = slot.mode == dbformat::kProgressRollback;
  const uint32_t converted_from = static_cast<uint32_t>((rolling ? slot.done : 0) / unit + 1);
  const uint32_t converted_to =
      static_cast<uint32_t>((rolling ? slot.limit : slot.done) / unit + 1);
  if (slot.done % unit != 0 || slot.limit % unit != 0) {
    return Status::Fail(
        "\r\nThe progress record of %s is not orderflip's. Nothing was changed.\r\n", st.dbname);
  }
  UndoNotes notes;
  const uint64_t in_flight = slot.sequence;
  std::string why;
  if (!st.record->ReadNotes(
          [&](const uint8_t* entries, size_t len) {
            return ParseUndoNotes(entries, len, static_cast<uint32_t>(unit), in_flight, &notes);
          },
          &why)) {
    return Status::Fail(
        "\r\nThe notes of the progress record of %s are damaged. Nothing was changed.\r\n",
        st.dbname);
  }
  // Writes guarded by prints since the last sync: first what needs no key
  // (the label among it), then, with the key, the blocks worked out from
  // their sectors.
  const bool printed = slot.prints_end > slot.done;
  st.BlkSiz = static_cast<uint32_t>(unit);
  st.lastblk = static_cast<uint32_t>(id.data_end / unit);
  Status s = printed ? RestorePrinted(st, true, notes) : Status::Ok();
  if (s.ok) s = RestoreBatch(st, notes);
  if (!s.ok) return s;
  notes.stored.clear();
  const bool label_converted = converted_from <= 1 && converted_to > 1;
  s = RecoveryLabel(st, label_converted ? to_big : !to_big);
  if (!s.ok) return s;
  if (printed) {
    const int srcbig = st.srcbig;
    st.srcbig = to_big ? 0 : 1;
    s = RestorePrinted(st, false, notes);
    st.srcbig = srcbig;
    if (!s.ok) return s;
  }
  st.window_bytes = static_cast<size_t>(id.batch_max);
  s = PrepareLoop(st);
  if (!s.ok) return s;
  std::printf("\r\n%s the interrupted conversion.\r\n",
              action == Recovery::kResume ? "Completing" : "Rolling back");
  std::fflush(stdout);
  const uint32_t end = st.lastblk + 1;
  if (action == Recovery::kResume) {
    // The converted part is gone over again without writing, for the maps
    // and the big string blocks the run had noted for later.
    st.left_alone = &notes.left_alone;
    if (converted_to > 1) s = Pass(st, to_big, 1, converted_to - 1, converted_to, end, true);
    st.left_alone = nullptr;
    if (s.ok) s = Pass(st, !to_big, converted_to, st.lastblk, 1, converted_to, false);
    if (s.ok) s = FinishRecord(st);
    if (!s.ok) return s;
    std::printf("\r\nDone converting %s to %s", st.dbname,
                to_big ? "big-endian\r\n" : "little-endian\r\n");
    return Status::Ok();
  }
  st.guard = std::make_unique<dbformat::BatchGuard>(
      st.record.get(), st.frw, dbformat::kProgressRollback,
      static_cast<uint64_t>(converted_to - 1) * unit, id.data_end);
  if (converted_from > 1) {
    s = Pass(st, !to_big, 1, converted_from - 1, converted_from, converted_to, true);
  }
  st.undo = &notes;
  st.left_alone = &notes.left_alone;
  if (s.ok && converted_to > converted_from) {
    s = Pass(st, to_big, converted_from, std::min(converted_to - 1, st.lastblk), converted_to, end,
             false);
  }
  if (s.ok) {
    st.srcbig = to_big ? 1 : 0;
    s = UndoBigStrings(st, static_cast<uint64_t>(converted_to - 1) * unit);
  }
  if (s.ok) s = FinishRecord(st);
  st.undo = nullptr;
  st.left_alone = nullptr;
  if (!s.ok) return s;
  std::printf("\r\nRolled back %s: it is %s again.\r\n", st.dbname,
              to_big ? "little-endian" : "big-endian");
  return Status::Ok();
}

Status Run(OrderflipRun& st, int argc, char** argv) {
  Status s = ParseArgs(st, argc, argv);
  if (s.ok && st.convrt == kCheckMode) return RunCheck(st);
  if (s.ok) s = ReadLabel(st);
  if (!s.ok) return s;
  // A conversion that was interrupted is completed or undone first; the
  // file is not touched otherwise. Reports only read the label.
  const bool reporting = st.convrt == -1 && st.newver == 1 && !st.recover;
  if (!reporting && (st.recover || dbformat::ProgressRecordPresent(st.dbname))) {
    st.record = std::make_unique<dbformat::ProgressFile>();
    const Recovery wanted = st.recover == 1   ? Recovery::kResume
                            : st.recover == 2 ? Recovery::kRollback
                                              : Recovery::kRefuse;
    const Recovery action = ExamineRecord(st, wanted, st.record.get());
    if (action == Recovery::kQuit) {
      st.record.reset();
      return Status::Ok();
    }
    if (action == Recovery::kRefuse) {
      st.record.reset();
      return Stop();
    }
    st.recover = action == Recovery::kResume ? 1 : 2;
    return RunRecovery(st, action);
  }
  s = getprimaryinfo(st);
  if (s.ok) s = PrepareLoop(st);
  if (s.ok) s = ConvertFile(st);
  if (s.ok) s = FinishRecord(st);
  if (!s.ok) return s;
  std::printf("\r\nDone converting %s to %s", st.dbname,
              st.srcbig ? "little-endian\r\n" : "big-endian\r\n");
  return Status::Ok();
}

// After a failure, the blocks of the window converted so far are written,
// so that the file holds every block converted before it; a write that
// fails too adds its message.
void FlushAfterFailure(OrderflipRun& st, Status* s) {
  for (Status pending = WindowsSettle(st); !pending.ok; pending = WindowsSettle(st)) {
    s->message += pending.message;
  }
  if (!st.win->held || st.stores_stopped || st.dry || !st.guard) {
    KeepRecord(st, &s->message);
    return;
  }
  // Its turn follows the last window sealed (the loop stopped in it).
  SealForStore(st, st.win, st.sealed_turn.load(std::memory_order_relaxed) + 1);
  const Status flushed = WindowWrite(st, *st.win);
  if (!flushed.ok) s->message += flushed.message;
  KeepRecord(st, &s->message);
}

// Closes every handle and wipes the key. Returns false when a close failed.
bool CloseAll(OrderflipRun& st) {
  explicit_bzero(&st.db_enc_ectx, sizeof st.db_enc_ectx);
  explicit_bzero(&st.db_enc_dctx, sizeof st.db_enc_dctx);
  st.db_enc_init = 0;
  st.reader.reset();
  st.writer.reset();
  st.workers.reset();
  WindowsClose(st);
  bool ok = true;
  if (st.frw >= 0 && ::close(st.frw) != 0) ok = false;
  st.frw = -1;
  st.maps.clear();
  st.pending_big.clear();
  return ok;
}

}  // namespace

Status IsUsedInMap(OrderflipRun& st, uint32_t b, bool* used) {
  const uint64_t m = dbformat::MapBlockOf(b, *st.sizes);
  if (m != st.CurMapBlk) {
    if (m < b) {
      if (st.maps.empty() || st.maps.front().blk != m) {
        return Status::Fail("\r\nCould not find map block %d in map list. map=%x",
                            static_cast<int>(m), st.maps.empty() ? 0u : st.maps.front().blk);
      }
      std::memcpy(st.mapbuff4k, st.maps.front().data.data(), st.BlkSiz);
      st.CurMapBlk = st.maps.front().blk;
      st.maps.pop_front();
    } else {
      Status s = ReadMapAhead(st, m > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(m));
      if (!s.ok) return s;
    }
  }
  *used = dbformat::MapMarksInUse(st.mapbuff4k, b, *st.sizes);
  return Status::Ok();
}

int orderflip_main(int argc, char** argv, size_t window_bytes, unsigned threads,
                   uint64_t notes_step, uint64_t print_sync_bytes) {
  protect_process_secrets();
  std::unique_ptr<OrderflipRun> st(new OrderflipRun());
  if (window_bytes != 0) st->window_bytes = window_bytes;
  st->threads = threads;
  st->notes_step = notes_step;
  if (print_sync_bytes != 0) st->print_sync_bytes = print_sync_bytes;
  Status s = Run(*st, argc, argv);
  if (!s.ok) FlushAfterFailure(*st, &s);
  const bool closed = CloseAll(*st);
  if (!s.ok) {
    std::fflush(stdout);
    std::fputs(s.message.c_str(), s.to_stderr ? stderr : stdout);
    std::fflush(stdout);
    return 1;
  }
  std::fflush(stdout);
  return closed ? 0 : 1;
}
