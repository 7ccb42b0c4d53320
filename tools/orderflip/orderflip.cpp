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
#include "blockio.h"
#include "check.h"
#include "cvblocks.h"
#include "file_io.h"
#include "keyfile.h"
#include "label.h"
#include "process_guard.h"
#include "size_table.h"

namespace {

// Buffer of the sequential read and write handles.
constexpr size_t kStreamBuffer = 1 << 20;

Status Usage() {
  return Status::Fail(
      "\r\nUsage:  orderflip [-option] file1 [file2 ... file8]\r\n"
      "\r\n\t-option = -b[ig], -l[ittle], -r[eport], or -c[heck]\r\n");
}

// A failure that ends the run with status 1 and nothing more to say.
Status Stop() { return Status::Fail("%s", ""); }

Status ParseArgs(OrderflipRun& st, int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "?") == 0) return Usage();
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

Status ReadLabel(OrderflipRun& st) {
  st.flabel = std::fopen(st.dbname, "r+b");
  if (st.flabel == nullptr) {
    if (st.convrt == -1 && st.newver == 1 && errno == EINVAL) return ReadLabelDirect(st);
    return Status::Fail("Error opening database file %s for reading. %s\r\n", st.dbname,
                        cve_strerror().c_str());
  }
  if (std::fread(st.labelbuf, 1, sizeof st.labelbuf, st.flabel) != sizeof st.labelbuf) {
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

// Reads and reports the label, validates the request, obtains the key of an
// encrypted database and opens frw.
Status getprimaryinfo(OrderflipRun& st) {
  dbformat::Label label;
  dbformat::DecodeLabel(st.labelbuf, sizeof st.labelbuf, &label);
  st.srcbig = label.little_endian ? 0 : 1;
  st.IsBigDB = label.size_index;
  Status s = CheckFormat(st, label);
  if (s.ok) s = CheckRequest(st);
  if (!s.ok) return s;
  std::printf("This database is %s\r\n", st.srcbig ? "big-endian." : "little-endian.");
  TakeGeometry(st);
  std::printf("This database has a block size of %d Bytes.\r\n", static_cast<int>(st.BlkSiz));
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
    if (!s.ok) return s;
  }
  ReportMapsAndDirectory(st, label);
  st.frw = ::open(st.dbname, O_RDWR);
  if (st.frw < 0) {
    return Status::Fail("\r\nOpen %s failed. %s\r\n", st.dbname, cve_strerror().c_str());
  }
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
  if (read_at(st.frw, st.mapbuff4k, st.BlkSiz, static_cast<off_t>(m - 1) * st.BlkSiz) !=
      st.BlkSiz) {
    return Status::Fail(errno == ESPIPE ? "\r\nReadCurMap failed to seek block #%d. %s"
                                        : "\r\nReadCurMap failed to read block #%d. %s",
                        static_cast<int>(m), cve_strerror().c_str());
  }
  if (st.encrypted) DecryptBlockInPlace(st, st.mapbuff4k, m);
  if (st.mapbuff4k[dbformat::kMapLetterOffset] != dbformat::kMapLetter) {
    st.CurMapBlk = 0;
    return Status::Fail("\r\nReadCurMap read a bad map block, block #%d. type = %c.",
                        static_cast<int>(m), st.mapbuff4k[dbformat::kMapLetterOffset]);
  }
  if (st.srcbig) CvMap(st, st.mapbuff4k);
  st.CurMapBlk = m;
  return Status::Ok();
}

// ---- The block loop ----

// What the loop does with a block once it is converted.
enum class Next { kWrite, kSkip };

Status ReadBlock(OrderflipRun& st, const char* message, uint32_t b) {
  if (!seq_read(&st.fin, st.bbuf, st.BlkSiz)) {
    return Status::Fail(message, static_cast<int>(b), cve_strerror().c_str());
  }
  std::memcpy(st.oldbuf, st.bbuf, st.BlkSiz);
  return Status::Ok();
}

// A write of the sequential handle stopped: the message names the block
// where it stopped, which was put back as it was, like every block after it.
Status WriteFailure(const OrderflipRun& st) {
  const std::string error = cve_strerror();
  const uint32_t b = static_cast<uint32_t>(st.fout.failed_at / st.BlkSiz) + 1;
  if (b == 1) return Status::Fail("\r\nWrite of label block failed. %s\r\n", error.c_str());
  return Status::Fail(
      "\r\nError writing block %d. %s\r\nBlocks %d to %d stay in the old order.\r\n",
      static_cast<int>(b), error.c_str(), static_cast<int>(b), static_cast<int>(st.lastblk));
}

Status ConvertLabelBlock(OrderflipRun& st) {
  Status s = ReadBlock(st, "\r\nError read label block #%d. %s\r\n", 1);
  if (s.ok) CvLabel(st);
  return s;
}

// Map and map-area blocks are converted whether or not a map marks them in
// use; a map met before its range is queued in native order.
Status ConvertMapBlock(OrderflipRun& st, uint32_t b, dbformat::BlockPlace place) {
  Status s = ReadBlock(st, "\r\nError read map block #%d. %s\r\n", b);
  if (!s.ok) return s;
  if (st.encrypted) DecryptBlockInPlace(st, st.bbuf, b);
  const bool queue = place == dbformat::BlockPlace::kMap && b != st.CurMapBlk;
  if (queue && !st.srcbig) s = QueueMap(st, b, st.bbuf);
  CvMap(st, st.bbuf);
  if (s.ok && queue && st.srcbig) s = QueueMap(st, b, st.bbuf);
  return s;
}

// Any other block: converted by its type when its map marks it in use.
Status ConvertOrdinaryBlock(OrderflipRun& st, uint32_t b, Next* next) {
  bool used = false;
  Status s = IsUsedInMap(st, b, &used);
  if (!s.ok) return s;
  if (!used) {
    seq_skip(&st.fin, st.BlkSiz);
    seq_skip(&st.fout, st.BlkSiz);
    *next = Next::kSkip;
    return Status::Ok();
  }
  s = ReadBlock(st, "\r\nError read block #%d. %s\r\n", b);
  if (!s.ok) return s;
  if (st.encrypted) DecryptBlockInPlace(st, st.bbuf, b);
  const uint8_t type = st.bbuf[dbformat::kBlockTypeOffset];
  if (type == dbformat::kTypeBigString) {
    *next = Next::kSkip;
  } else if (type == dbformat::kTypeMirrorInfo) {
    CvMirrorBlock(st);
  } else if (!CvHeader(st, b)) {
    *next = Next::kSkip;
  } else if (type == dbformat::kTypeData || type == dbformat::kTypeDirectory) {
    s = CvData(st, b);
  } else if (dbformat::IsPointerType(type) && st.dataend > dbformat::kBlockHeaderSize) {
    CvPointer(st, b);
  }
  if (*next == Next::kSkip) seq_skip(&st.fout, st.BlkSiz);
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

Status WriteBlock(OrderflipRun& st, uint32_t b) {
  if (st.encrypted && b > 1) EncryptBlockInPlace(st, st.bbuf, b);
  if (seq_write(&st.fout, st.bbuf, st.oldbuf, st.BlkSiz)) return Status::Ok();
  return WriteFailure(st);
}

Status ConvertFile(OrderflipRun& st) {
  for (uint64_t b64 = 1; b64 <= st.lastblk; ++b64) {
    const uint32_t b = static_cast<uint32_t>(b64);
    Next next = Next::kWrite;
    Status s = ConvertBlock(st, b, &next);
    if (!s.ok) return s;
    if (b % 1000 == 0) {
      std::printf("\r%d blocks (%.0d%%)     ", static_cast<int>(b),
                  static_cast<int>(100 * b64 / st.lastblk));
      std::fflush(stdout);
    }
    if (next == Next::kWrite) {
      s = WriteBlock(st, b);
      if (!s.ok) return s;
    }
  }
  return Status::Ok();
}

// Opens the sequential handles and checks that the file holds the blocks
// the label names before anything is written.
Status OpenSequential(OrderflipRun& st) {
  if (!seq_open(&st.fin, st.dbname, kStreamBuffer)) {
    return Status::Fail("\r\nError opening %s for reading. %s\r\n", st.dbname,
                        cve_strerror().c_str());
  }
  if (!seq_open(&st.fout, st.dbname, kStreamBuffer, st.BlkSiz)) {
    return Status::Fail("\r\nError opening %s for writing. %s\r\n", st.dbname,
                        cve_strerror().c_str());
  }
  if (st.lastblk == 0) {
    return Status::Fail("\r\nError reading label block. %s\r\n", cve_strerror().c_str());
  }
  // The label's block count must fit the file before anything is written;
  // a shorter file would be left half converted.
  struct stat sb;
  if (fstat(st.fin.fd, &sb) == 0 && S_ISREG(sb.st_mode) &&
      static_cast<uint64_t>(sb.st_size) < static_cast<uint64_t>(st.lastblk) * st.BlkSiz) {
    return Status::Fail("\r\nThe file %s holds fewer blocks than its last block %d.\r\n", st.dbname,
                        static_cast<int>(st.lastblk));
  }
  return Status::Ok();
}

Status Run(OrderflipRun& st, int argc, char** argv) {
  Status s = ParseArgs(st, argc, argv);
  if (s.ok && st.convrt == kCheckMode) return RunCheck(st);
  if (s.ok) s = ReadLabel(st);
  if (s.ok) s = getprimaryinfo(st);
  if (s.ok) s = OpenSequential(st);
  if (s.ok) s = ConvertFile(st);
  if (!s.ok) return s;
  // Everything must be on disk before success is announced.
  if (!seq_flush(&st.fout)) return WriteFailure(st);
  std::printf("\r\nDone converting %s to %s", st.dbname,
              st.srcbig ? "little-endian\r\n" : "big-endian\r\n");
  return Status::Ok();
}

// After a failure, the converted blocks still in the write buffer are
// written, so that the file holds every block converted so far; a write
// that fails too adds its message.
void FlushAfterFailure(OrderflipRun& st, Status* s) {
  if (st.fout.fd < 0 || seq_flush(&st.fout)) return;
  s->message += WriteFailure(st).message;
}

// Closes every handle and wipes the key. Returns false when a close failed.
bool CloseAll(OrderflipRun& st) {
  explicit_bzero(&st.db_enc_ectx, sizeof st.db_enc_ectx);
  explicit_bzero(&st.db_enc_dctx, sizeof st.db_enc_dctx);
  st.db_enc_init = 0;
  bool ok = true;
  if (!seq_close(&st.fin)) ok = false;
  if (!seq_close(&st.fout)) ok = false;
  if (st.frw >= 0 && ::close(st.frw) != 0) ok = false;
  st.frw = -1;
  if (st.flabel && std::fclose(st.flabel) != 0) ok = false;
  st.flabel = nullptr;
  st.maps.clear();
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

int orderflip_main(int argc, char** argv) {
  protect_process_secrets();
  std::unique_ptr<OrderflipRun> st(new OrderflipRun());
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
