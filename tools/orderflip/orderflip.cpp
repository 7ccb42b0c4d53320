#include "orderflip.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_iv.h"
#include "block_layout.h"
#include "block_map.h"
#include "blockio.h"
#include "cvblocks.h"
#include "keyfile.h"
#include "label.h"
#include "ofstate.h"
#include "size_table.h"

namespace {

// Buffer of the sequential read and write handles.
constexpr size_t kStreamBuffer = 1 << 20;

const char* dbname = nullptr;
// Order word of the toggle form: 0 none, 1 "big", 2 "little".
int orderword = 0;
const dbformat::SizeConstants* sizes = nullptr;

unsigned char labelbuf[dbformat::kLabelDataSize];
alignas(16) unsigned char mapbuff4k[OF_MAX_BLOCK];
uint32_t CurMapBlk = 0;

// Maps met in the block loop before their range, first in first out, each
// with its content in native order.
struct MapEntry {
  uint32_t blk;
  unsigned char* data;
  MapEntry* next;
};
MapEntry* maphead = nullptr;
MapEntry* maptail = nullptr;

FILE* flabel = nullptr;
SeqReader fin;
SeqWriter fout;

[[noreturn]] void Usage() {
  std::printf("\r\nUsage:  orderflip [-option] file1 [file2 ... file8]\r\n");
  std::printf("\r\n\t-option = -b[ig], -l[ittle], or -r[eport]\r\n");
  std::exit(1);
}

[[noreturn]] void Die() {
  std::fflush(stdout);
  std::exit(1);
}

void ParseArgs(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "?") == 0) Usage();
  if (argv[1][0] == '-') {
    switch (std::tolower(static_cast<unsigned char>(argv[1][1]))) {
      case 'b':
        convrt = 1;
        break;
      case 'l':
        convrt = 0;
        break;
      case 'r':
        convrt = -1;
        break;
      default:
        Usage();
    }
    newver = 1;
    if (argc < 3) Usage();
    dbname = argv[2];
    return;
  }
  newver = 0;
  dbname = argv[1];
  if (argc >= 3) {
    if (strcasecmp(argv[2], "big") == 0) {
      orderword = 1;
    } else if (strcasecmp(argv[2], "little") == 0) {
      orderword = 2;
    }
  }
}

void Decrypt(unsigned char* buf, uint32_t blk) {
  unsigned char iv[dbformat::kBlockIvSize];
  dbformat::BlockIv(&db_enc_ectx, blk, iv);
  aes_cbc_decrypt(buf, buf, static_cast<int>(BlkSiz), iv, &db_enc_dctx);
}

void Encrypt(unsigned char* buf, uint32_t blk) {
  unsigned char iv[dbformat::kBlockIvSize];
  dbformat::BlockIv(&db_enc_ectx, blk, iv);
  aes_cbc_encrypt(buf, buf, static_cast<int>(BlkSiz), iv, &db_enc_ectx);
}

// Reads the label, reports it and validates the request; obtains the key of
// an encrypted database and opens frw. Ends the program on every refusal.
void getprimaryinfo() {
  dbformat::Label label;
  dbformat::DecodeLabel(labelbuf, sizeof labelbuf, &label);
  srcbig = label.little_endian ? 0 : 1;
  IsBigDB = label.size_index;
  if (IsBigDB == dbformat::kLegacySizeIndex) {
    std::printf("This is a 2k database and is no longer supported by orderflip\r\n");
    Die();
  }
  if (IsBigDB > dbformat::kMaxSizeIndex) {
    std::printf(
        "This database has an unknown block size index (%u) and is not supported by "
        "orderflip\r\n",
        IsBigDB);
    Die();
  }
  if (label.volume_count > 1) {
    std::printf("This is a multivolume database and is no longer supported by orderflip\r\n");
    Die();
  }
  if (newver == 0) {
    if (!srcbig && orderword == 1) {
      std::printf("This is a little-endian database but you have specified big-endian\r\n");
      Die();
    }
    if (srcbig && orderword == 2) {
      std::printf("This is a big-endian database but you have specified little-endian\r\n");
      Die();
    }
    convrt = srcbig ? 0 : 1;
  } else if (!srcbig && convrt == 0) {
    std::printf("This database is already little-endian and does not require conversion.\r\n");
    Die();
  } else if (srcbig && convrt == 1) {
    std::printf("This database is already big-endian and does not require conversion.\r\n");
    Die();
  }
  std::printf("This database is %s\r\n", srcbig ? "big-endian." : "little-endian.");
  sizes = dbformat::LookupSizeConstants(IsBigDB);
  BlkSiz = sizes->BLSize;
  blkspermap = sizes->GBlksPerMap;
  contigmaps = sizes->GContiguousMaps;
  maxsatblks = sizes->GMaxSATBlks;
  std::printf("This database has a block size of %d Bytes.\r\n", static_cast<int>(BlkSiz));
  if (convrt == -1) Die();

  if (label.encrypted) {
    encrypted = 1;
    std::printf("Database is marked as encrypted.");
    if (!label.KeyIdLengthValid()) {
      std::printf("Illegal database encryption key ID length in label block:%d\n",
                  label.key_id_header);
      Die();
    }
    std::fflush(stdout);
    if (!get_key_from_keyfile(static_cast<int>(label.key_id_len), label.key_id.data())) {
      std::fprintf(stderr, "Error processing keyfile.\n");
      Die();
    }
  }
  totmaps = label.num_maps;
  lastblk = label.last_block;
  std::printf("\r\nThis database has %d map%s.\r\nThe last block is %d.\r\n",
              static_cast<int>(totmaps), totmaps > 1 ? "s" : "", static_cast<int>(lastblk));
  dirnamelen = label.dir_name_field;
  if (dirnamelen <= dbformat::kMaxNarrowDirNameLength) {
    std::printf("\r\nOriginal manager directory is %.*s\r\n", static_cast<int>(dirnamelen),
                reinterpret_cast<const char*>(label.dir_name.data()));
  } else {
    uniname = 1;
  }
  frw = ::open(dbname, O_RDWR);
  if (frw < 0) {
    std::printf("\r\nOpen %s failed. %s\r\n", dbname, cve_strerror());
    Die();
  }
}

// Report mode on a file that cannot be opened for writing (a raw device):
// read the label with direct I/O.
void ReadLabelDirect() {
  int fd = ::open(dbname, O_RDONLY | O_DIRECT);
  if (fd < 0) {
    std::printf("Error direct opening database file %s for reading. %s\r\n", dbname,
                cve_strerror());
    Die();
  }
  void* aligned = nullptr;
  if (posix_memalign(&aligned, 4096, sizeof labelbuf) != 0) {
    std::printf("\r\nerror reading map block of database file. %s\r\n", cve_strerror());
    Die();
  }
  ssize_t n = ::read(fd, aligned, sizeof labelbuf);
  if (n != static_cast<ssize_t>(sizeof labelbuf)) {
    std::printf("\r\nerror reading map block of database file. %s\r\n", cve_strerror());
    Die();
  }
  std::memcpy(labelbuf, aligned, sizeof labelbuf);
  std::free(aligned);
  ::close(fd);
}

void QueueMap(uint32_t blk, const unsigned char* native) {
  MapEntry* e = static_cast<MapEntry*>(std::malloc(sizeof(MapEntry)));
  unsigned char* data = static_cast<unsigned char*>(std::malloc(BlkSiz));
  if (e == nullptr || data == nullptr) {
    std::printf("\r\nCould not allocate maplist, out of memory");
    Die();
  }
  std::memcpy(data, native, BlkSiz);
  *e = MapEntry{blk, data, nullptr};
  if (maptail) {
    maptail->next = e;
  } else {
    maphead = e;
  }
  maptail = e;
}

void FreeMapQueue() {
  while (maphead) {
    MapEntry* next = maphead->next;
    std::free(maphead->data);
    std::free(maphead);
    maphead = next;
  }
  maptail = nullptr;
}

void ReadMapAhead(uint32_t m) {
  if (m > lastblk) {
    std::printf("\r\nReadCurMap block points to block (%d) that is not in the fileset.",
                static_cast<int>(m));
    Die();
  }
  errno = 0;
  const ssize_t got = pread(frw, mapbuff4k, BlkSiz, static_cast<off_t>(m - 1) * BlkSiz);
  if (got < 0 && errno == ESPIPE) {
    std::printf("\r\nReadCurMap failed to seek block #%d. %s", static_cast<int>(m), cve_strerror());
    Die();
  }
  if (got != static_cast<ssize_t>(BlkSiz)) {
    std::printf("\r\nReadCurMap failed to read block #%d. %s", static_cast<int>(m), cve_strerror());
    Die();
  }
  if (encrypted) Decrypt(mapbuff4k, m);
  if (mapbuff4k[dbformat::kMapLetterOffset] != dbformat::kMapLetter) {
    std::printf("\r\nReadCurMap read a bad map block, block #%d. type = %c.", static_cast<int>(m),
                mapbuff4k[dbformat::kMapLetterOffset]);
    CurMapBlk = 0;
    Die();
  }
  if (srcbig) CvMap(mapbuff4k);
  CurMapBlk = m;
}

// Moves past a block that is not written back. Positions only change in
// memory, so this cannot fail.
void Advance(bool reader, bool writer) {
  if (reader) seq_skip(&fin, BlkSiz);
  if (writer) seq_skip(&fout, BlkSiz);
}

bool ReadBlock() { return seq_read(&fin, bbuf, BlkSiz); }

void ConvertFile() {
  for (uint64_t b64 = 1; b64 <= lastblk; ++b64) {
    const uint32_t b = static_cast<uint32_t>(b64);
    bool write = true;
    if (b == 1) {
      if (!ReadBlock()) {
        std::printf("\r\nError read label block #%d. %s\r\n", static_cast<int>(b), cve_strerror());
        Die();
      }
      CvLabel();
    } else {
      const dbformat::BlockPlace place = dbformat::ClassifyBlock(b, *sizes);
      if (place == dbformat::BlockPlace::kMap || place == dbformat::BlockPlace::kMapArea) {
        if (!ReadBlock()) {
          std::printf("\r\nError read map block #%d. %s\r\n", static_cast<int>(b), cve_strerror());
          Die();
        }
        if (encrypted) Decrypt(bbuf, b);
        const bool queue = place == dbformat::BlockPlace::kMap && b != CurMapBlk;
        if (queue && !srcbig) QueueMap(b, bbuf);
        CvMap(bbuf);
        if (queue && srcbig) QueueMap(b, bbuf);
      } else if (!IsUsedInMap(b)) {
        Advance(true, true);
        write = false;
      } else {
        if (!ReadBlock()) {
          std::printf("\r\nError read block #%d. %s\r\n", static_cast<int>(b), cve_strerror());
          Die();
        }
        if (encrypted) Decrypt(bbuf, b);
        const uint8_t type = bbuf[dbformat::kBlockTypeOffset];
        if (type == dbformat::kTypeBigString) {
          write = false;
        } else if (type == dbformat::kTypeMirrorInfo) {
          CvMirrorBlock();
        } else if (!CvHeader(b)) {
          write = false;
        } else if (type == dbformat::kTypeData || type == dbformat::kTypeDirectory) {
          CvData(b);
        } else if (dbformat::IsPointerType(type) && dataend > dbformat::kBlockHeaderSize) {
          CvPointer(b);
        }
        if (!write) Advance(false, true);
      }
    }
    if (b % 1000 == 0) {
      std::printf("\r%d blocks (%.0d%%)     ", static_cast<int>(b),
                  static_cast<int>(100 * b64 / lastblk));
      std::fflush(stdout);
    }
    if (!write) continue;
    if (encrypted && b > 1) Encrypt(bbuf, b);
    if (!seq_write(&fout, bbuf, BlkSiz)) {
      if (b == 1) {
        std::printf("\r\nWrite of label block failed. %s\r\n", cve_strerror());
      } else {
        std::printf("\r\nError writing block %d. %s\r\n", static_cast<int>(b), cve_strerror());
      }
      Die();
    }
  }
}

template <typename Handle>
void OpenSequential(Handle* h, const char* message) {
  if (!seq_open(h, dbname, kStreamBuffer)) {
    std::printf(message, dbname, cve_strerror());
    Die();
  }
}

}  // namespace

bool IsUsedInMap(uint32_t b) {
  const uint64_t m = dbformat::MapBlockOf(b, *sizes);
  if (m != CurMapBlk) {
    if (m < b) {
      if (maphead == nullptr || maphead->blk != m) {
        std::printf("\r\nCould not find map block %d in map list. map=%x", static_cast<int>(m),
                    maphead ? maphead->blk : 0u);
        Die();
      }
      MapEntry* e = maphead;
      std::memcpy(mapbuff4k, e->data, BlkSiz);
      CurMapBlk = e->blk;
      maphead = e->next;
      if (maphead == nullptr) maptail = nullptr;
      std::free(e->data);
      std::free(e);
    } else {
      ReadMapAhead(m > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(m));
    }
  }
  return dbformat::MapMarksInUse(mapbuff4k, b, *sizes);
}

int orderflip_main(int argc, char** argv) {
  ParseArgs(argc, argv);
  flabel = std::fopen(dbname, "r+b");
  if (flabel == nullptr) {
    if (convrt == -1 && newver == 1 && errno == EINVAL) {
      ReadLabelDirect();
    } else {
      std::printf("Error opening database file %s for reading. %s\r\n", dbname, cve_strerror());
      Die();
    }
  } else if (std::fread(labelbuf, 1, sizeof labelbuf, flabel) != sizeof labelbuf) {
    std::printf("\r\nerror reading map block of database file. %s\r\n", cve_strerror());
    Die();
  }
  getprimaryinfo();

  OpenSequential(&fin, "\r\nError opening %s for reading. %s\r\n");
  OpenSequential(&fout, "\r\nError opening %s for writing. %s\r\n");
  if (lastblk == 0) {
    std::printf("\r\nError reading label block. %s\r\n", cve_strerror());
    Die();
  }
  // The label's block count must fit the file before anything is written;
  // a shorter file would be left half converted.
  struct stat st;
  if (fstat(fin.fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) < static_cast<uint64_t>(lastblk) * BlkSiz) {
    std::printf("\r\nThe file %s holds fewer blocks than its last block %d.\r\n", dbname,
                static_cast<int>(lastblk));
    Die();
  }

  ConvertFile();

  // Everything must be on disk before success is announced.
  if (!seq_flush(&fout)) {
    std::printf("\r\nError writing block %d. %s\r\n", static_cast<int>(lastblk), cve_strerror());
    Die();
  }
  std::printf("\r\nDone converting %s to %s", dbname,
              srcbig ? "little-endian\r\n" : "big-endian\r\n");
  FreeMapQueue();
  int rc = 0;
  if (!seq_close(&fin) || !seq_close(&fout) || ::close(frw) != 0) rc = 1;
  frw = -1;
  if (flabel && std::fclose(flabel) != 0) rc = 1;
  std::fflush(stdout);
  return rc;
}
