// Fuzz target: the byte-order conversion of one block of each kind.
//
// Input: a selector byte (bits 0-1: label, map, or an ordinary block
// converted by its type byte as the block loop does; bit 2: the block is
// big-endian to begin with), a size index byte (taken modulo 5, plus 1),
// then the block, cut or padded with zeros to the block size.
//
// The block is converted to the other order and back. Whatever it holds,
// no conversion may touch a byte outside the block (under AddressSanitizer
// the rest of the buffer is poisoned; in any build a write there shows).
// When both walks went through without reporting damage, the block must
// come back exactly as it was.
#include <sanitizer/asan_interface.h>
#include <stdio_ext.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_layout.h"
#include "cvblocks.h"
#include "ofstate.h"
#include "size_table.h"

#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

constexpr uint8_t kSentinel = 0xE7;

// Tells whether a conversion printed anything on standard output (its
// damage reports). The stream is given a buffer larger than all the
// reports of one block can be, so what a conversion prints stays there
// (the conversions never flush it) and is dropped once it has been looked
// at: nothing reaches the descriptor, and no system call is made per
// conversion.
class PrintedOutput {
 public:
  PrintedOutput() {
    static const bool buffered = [] {
      static char buffer[1 << 23];
      std::fflush(stdout);
      return std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer) == 0;
    }();
    if (!buffered) std::abort();
    std::fflush(stdout);  // anything from before is not the conversion's
  }
  ~PrintedOutput() { __fpurge(stdout); }
  PrintedOutput(const PrintedOutput&) = delete;
  PrintedOutput& operator=(const PrintedOutput&) = delete;

  bool Any() const { return __fpending(stdout) > 0; }
};

enum Kind { kLabel = 0, kMap = 1, kOrdinary = 2 };

// One conversion of the block in st.bbuf in the order st.srcbig names.
// Returns false when the walk reported damage or failed.
bool Convert(OrderflipRun& st, int kind) {
  PrintedOutput printed;
  bool ok = true;
  switch (kind) {
    case kLabel:
      CvLabel(st);
      break;
    case kMap:
      CvMap(st, st.bbuf);
      break;
    default: {
      const uint8_t type = st.bbuf[dbformat::kBlockTypeOffset];
      if (type == dbformat::kTypeBigString) {
        ok = false;  // converted through the file only
      } else if (type == dbformat::kTypeMirrorInfo) {
        CvMirrorBlock(st);
      } else if (!CvHeader(st, 5)) {
        ok = false;
      } else if (type == dbformat::kTypeData || type == dbformat::kTypeDirectory) {
        ok = CvData(st, 5).ok;
      } else if (dbformat::IsPointerType(type) && st.dataend > dbformat::kBlockHeaderSize) {
        CvPointer(st, 5);
      }
    }
  }
  return !printed.Any() && ok;
}

// The bytes that fill the buffer behind the block, to be found unchanged
// after both conversions. Compared in one call: a loop over them here would
// cost more than the conversions it checks.
const unsigned char* Sentinels() {
  static const auto* bytes = [] {
    auto* fill = new unsigned char[OF_MAX_BLOCK];
    std::memset(fill, kSentinel, OF_MAX_BLOCK);
    return fill;
  }();
  return bytes;
}

OrderflipRun& Run() {
  static OrderflipRun* run = new OrderflipRun;
  return *run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int kind = data[0] & 3;
  const bool start_big = (data[0] & 4) != 0;
  const uint32_t size_index = 1 + data[1] % dbformat::kMaxSizeIndex;
  const dbformat::SizeConstants* sizes = dbformat::LookupSizeConstants(size_index);
  if (sizes == nullptr || sizes->BLSize > OF_MAX_BLOCK) std::abort();

  OrderflipRun& st = Run();
  st.IsBigDB = size_index;
  st.sizes = sizes;
  st.BlkSiz = sizes->BLSize;
  st.lastblk = 100;
  st.encrypted = 0;
  st.frw = -1;
  st.dataend = 0;
  const size_t block_bytes = std::min<size_t>(size - 2, st.BlkSiz);
  std::memset(st.bbuf, 0, st.BlkSiz);
  std::memcpy(st.bbuf, data + 2, block_bytes);
  std::memcpy(st.bbuf + st.BlkSiz, Sentinels(), OF_MAX_BLOCK - st.BlkSiz);
  // Kept for the whole run: a fresh allocation per input costs page faults.
  static unsigned char original[OF_MAX_BLOCK];
  std::memcpy(original, st.bbuf, st.BlkSiz);

  ASAN_POISON_MEMORY_REGION(st.bbuf + st.BlkSiz, OF_MAX_BLOCK - st.BlkSiz);
  st.srcbig = start_big ? 1 : 0;
  const bool first = Convert(st, kind);
  st.srcbig = start_big ? 0 : 1;
  const bool second = Convert(st, kind);
  ASAN_UNPOISON_MEMORY_REGION(st.bbuf + st.BlkSiz, OF_MAX_BLOCK - st.BlkSiz);

  if (std::memcmp(st.bbuf + st.BlkSiz, Sentinels(), OF_MAX_BLOCK - st.BlkSiz) != 0) std::abort();
  if (first && second && std::memcmp(original, st.bbuf, st.BlkSiz) != 0) std::abort();
  return 0;
}
