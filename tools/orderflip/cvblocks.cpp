#include "cvblocks.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_iv.h"
#include "block_layout.h"
#include "byte_order.h"
#include "keyfile.h"
#include "label.h"
#include "ofstate.h"

namespace {

using dbformat::LoadU16;
using dbformat::LoadU32;
using dbformat::LoadU64;

// Second block buffer, for big string blocks.
alignas(16) unsigned char bigbuf[OF_MAX_BLOCK];

bool FileLittle() { return srcbig == 0; }

// Takes a 32-bit field in native form (the file's current order) and
// reverses it in place.
uint32_t take32(unsigned char* p) {
  uint32_t v = LoadU32(p, FileLittle());
  swap(p, 4);
  return v;
}

uint16_t take16(unsigned char* p) {
  uint16_t v = LoadU16(p, FileLittle());
  swap(p, 2);
  return v;
}

void reverse_header_fields(unsigned char* b) {
  for (const dbformat::FieldPlace& f : dbformat::kHeaderFields) {
    swap(b + f.offset, static_cast<int>(f.width));
  }
}

// Reverses the 16-bit characters of a counted string at `off` in the label
// when its header says they are 16-bit; stays within the label data.
void cv_counted_string(size_t off) {
  const uint16_t header = take16(bbuf + off);
  if ((header & dbformat::kCountedStringWide) == 0) return;
  const size_t count = header & dbformat::kCountedStringCountMask;
  for (size_t i = 0, p = off + 2; i < count && p + 2 <= dbformat::kLabelDataSize; ++i, p += 2) {
    swap(bbuf + p, 2);
  }
}

// Positions in the bad-data-format messages are offsets within the block.
void bad_format(const char* kind, uint32_t blk, int which, size_t p) {
  std::printf("\r\nIn %s block #%d, %d bad data format p=%x,bbuf=%x, dataend=%x\r\n", kind,
              static_cast<int>(blk), which, static_cast<unsigned>(p), 0u,
              static_cast<unsigned>(dataend));
}

void bad_node_end(uint32_t blk, size_t pntend) {
  std::printf("\r\nIn Data block #%d, 3 bad data format pntend=%x,bbuf=%x, dataend=%x\r\n",
              static_cast<int>(blk), static_cast<unsigned>(pntend), 0u,
              static_cast<unsigned>(dataend));
}

void crypt_block(unsigned char* buf, uint32_t blk, bool encrypt) {
  unsigned char iv[dbformat::kBlockIvSize];
  dbformat::BlockIv(&db_enc_ectx, blk, iv);
  if (encrypt) {
    aes_cbc_encrypt(buf, buf, static_cast<int>(BlkSiz), iv, &db_enc_ectx);
  } else {
    aes_cbc_decrypt(buf, buf, static_cast<int>(BlkSiz), iv, &db_enc_dctx);
  }
}

}  // namespace

void swap(unsigned char* p, int width) {
  if (width == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    v = __builtin_bswap16(v);
    std::memcpy(p, &v, 2);
  } else if (width == 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
  } else {
    uint64_t v;
    std::memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
  }
}

void CvLabel() {
  // The directory name length decides how the name is converted; read it
  // before its field is reversed.
  const uint16_t namelen = LoadU16(bbuf + dbformat::kLabelDirNameLengthOffset, FileLittle());
  for (size_t off : dbformat::kLabelU16Fields) swap(bbuf + off, 2);
  for (size_t off : dbformat::kLabelU32Fields) swap(bbuf + off, 4);
  if (namelen > dbformat::kMaxNarrowDirNameLength) {
    const size_t count = namelen & 0xFFu;
    for (size_t i = 0; i < count; ++i) swap(bbuf + dbformat::kLabelDirNameOffset + 2 * i, 2);
  }
  cv_counted_string(dbformat::kLabelCountedStringOffset);
  cv_counted_string(dbformat::kLabelKeyIdHeaderOffset);
}

void CvMap(unsigned char* buf) {
  for (size_t off : dbformat::kMapFieldOffsets) swap(buf + off, 4);
  for (size_t off = dbformat::kMapWordsOffset; off + 4 <= BlkSiz; off += 4) swap(buf + off, 4);
}

int CvHeader(uint32_t blk) {
  const uint32_t len = take32(bbuf + dbformat::kDataLengthOffset);
  const uint64_t end = dbformat::kBlockHeaderSize + static_cast<uint64_t>(len);
  if (end > BlkSiz) {
    std::printf("\r\nSkip a bad block, block #%d, bad offset %lld\r\n", static_cast<int>(blk),
                static_cast<long long>(len));
    return 0;
  }
  dataend = static_cast<uint32_t>(end);
  reverse_header_fields(bbuf);
  return 1;
}

void CvPointer(uint32_t blk) {
  size_t pos = dbformat::kBlockHeaderSize;
  for (int node = 1; pos < dataend; ++node) {
    const uint32_t w = take32(bbuf + pos);
    const dbformat::NodeShape s = dbformat::DecodePointerNodeWord(w);
    if (w == 0 || s.length == 0) {
      std::printf("\r\nIn Pointer block #%u, node #%d (Type %d) at offset %d is zero length.\r\n",
                  blk, node, s.long_form ? 1 : 2, static_cast<int>(pos));
      return;
    }
    const size_t p = pos + 4 + s.key + s.pad;
    const int64_t k = static_cast<int64_t>(s.length) - s.pad - s.key - 4;
    // The pointer must start within the node area and, to be touched at
    // all, lie within the block.
    if (p > dataend || (k >= 2 && k <= 4 && p + static_cast<size_t>(k) > BlkSiz)) {
      bad_format("Pointer", blk, 1, p);
      return;
    }
    if (k == 4) {
      swap(bbuf + p, 4);
    } else if (k == 2) {
      swap(bbuf + p, 2);
    } else if (k == 3) {
      unsigned char t = bbuf[p];
      bbuf[p] = bbuf[p + 2];
      bbuf[p + 2] = t;
    }
    pos += s.length;
  }
}

void CvData(uint32_t blk) {
  const uint8_t type = bbuf[dbformat::kBlockTypeOffset];
  size_t pos = dbformat::kBlockHeaderSize;
  for (int node = 1; pos < dataend; ++node) {
    const uint32_t w = take32(bbuf + pos);
    if (w == 0) {
      std::printf("\r\nIn Data block #%u, node #%d at offset %d is zero length.\r\n", blk, node,
                  static_cast<int>(pos));
      return;
    }
    if (type == dbformat::kTypeDirectory && (w & dbformat::kNodeBit31) != 0) {
      std::printf("\r\nIn block #%d (GDIR), at offset %d, a GDATA node is a type 2 record.\r\n",
                  static_cast<int>(blk), static_cast<int>(pos));
      return;
    }
    const dbformat::NodeShape s = dbformat::DecodeDataNodeWord(w);
    if (s.length == 0) {
      std::printf("\r\nIn Data block #%u, node #%d at offset %d is zero length.\r\n", blk, node,
                  static_cast<int>(pos));
      return;
    }
    if (type == dbformat::kTypeDirectory) {
      const size_t f1 = pos + s.pad + s.key + dbformat::kDirFieldDelta1;
      if (f1 > dataend || f1 + 8 > BlkSiz) {
        bad_format("Data", blk, 1, f1);
        return;
      }
      swap(bbuf + f1, 4);
      swap(bbuf + f1 + 4, 4);
    } else if (s.long_form) {
      const size_t kp = pos + 4 + s.key + s.pad;
      const size_t nodeend = pos + s.length;
      if (kp >= dataend) {
        bad_format("Data", blk, 2, kp);
        return;
      }
      if (kp >= nodeend || nodeend > BlkSiz) {
        bad_node_end(blk, nodeend);
        return;
      }
      const uint8_t kind = bbuf[kp];
      const size_t v = kp + 1;
      switch (kind) {
        case dbformat::kValueWords32:
          for (size_t q = v; q + 4 <= nodeend; q += 4) swap(bbuf + q, 4);
          break;
        case dbformat::kValueChars16:
          for (size_t q = v; q + 2 <= nodeend; q += 2) swap(bbuf + q, 2);
          break;
        case dbformat::kValueByteAnd64:
        case dbformat::kValue64: {
          const size_t f = kind == dbformat::kValue64 ? v : v + 1;
          if (f + 8 > BlkSiz) {
            bad_node_end(blk, nodeend);
            return;
          }
          swap(bbuf + f, 8);
          break;
        }
        case dbformat::kValueBigString4:
        case dbformat::kValueBigString5:
        case dbformat::kValueBigString6:
          if (v < nodeend) {
            if (v + 4 > BlkSiz) {
              bad_node_end(blk, nodeend);
              return;
            }
            swap(bbuf + v, 4);
            for (size_t q = v + 4; q + 4 <= nodeend; q += 4) {
              const uint32_t n = take32(bbuf + q);
              if (!CvBigUni(n, kind == dbformat::kValueBigString5)) {
                std::printf("\n\rCvBigUni() failed in block %d. This could be a lost block.",
                            static_cast<int>(n));
              }
            }
          }
          break;
        case dbformat::kValueBytes3:
        case dbformat::kValueBytes7:
          break;
        default:
          std::printf("\r\nInvalid data type (%d) in block #%d.\r\n", kind, static_cast<int>(blk));
          return;
      }
    }
    pos += s.length;
  }
}

int CvBigUni(uint32_t blk, int wide) {
  // Block 1 is the label and block 0 does not exist.
  if (blk > lastblk || blk < 2) {
    std::printf("\r\nBig Unicode Node points to block (%d) that is not in the file.",
                static_cast<int>(blk));
    return 0;
  }
  const off_t at = static_cast<off_t>(blk - 1) * BlkSiz;
  errno = 0;
  const ssize_t got = pread(frw, bigbuf, BlkSiz, at);
  if (got < 0 && errno == ESPIPE) {
    std::printf("\r\nCvBigUni failed to seek block #%d. %s", static_cast<int>(blk), cve_strerror());
    std::exit(1);
  }
  if (got != static_cast<ssize_t>(BlkSiz)) {
    std::printf("\r\nCvBigUni failed to read block #%d. %s", static_cast<int>(blk), cve_strerror());
    std::exit(1);
  }
  if (encrypted) crypt_block(bigbuf, blk, false);
  if (bigbuf[dbformat::kBlockTypeOffset] != dbformat::kTypeBigString) return 0;
  const uint8_t marker = bigbuf[dbformat::kBigStringMarkerOffset];
  const bool to_big = srcbig == 0;
  if ((to_big && marker == dbformat::kMarkerBigEndian) ||
      (!to_big && marker == dbformat::kMarkerLittleEndian)) {
    return 1;
  }
  const uint32_t len = LoadU32(bigbuf + dbformat::kDataLengthOffset, FileLittle());
  swap(bigbuf + dbformat::kDataLengthOffset, 4);
  if (dbformat::kBlockHeaderSize + static_cast<uint64_t>(len) > BlkSiz) {
    std::printf("\r\nBad big string block, block #%d, bad offset %lld\r\n", static_cast<int>(blk),
                static_cast<long long>(len));
    return 0;
  }
  reverse_header_fields(bigbuf);
  if (wide) {
    for (size_t q = dbformat::kBlockHeaderSize; q + 2 <= BlkSiz; q += 2) swap(bigbuf + q, 2);
  }
  bigbuf[dbformat::kBigStringMarkerOffset] =
      to_big ? dbformat::kMarkerBigEndian : dbformat::kMarkerLittleEndian;
  if (encrypted) crypt_block(bigbuf, blk, true);
  if (pwrite(frw, bigbuf, BlkSiz, at) != static_cast<ssize_t>(BlkSiz)) {
    std::printf("\r\nCvBigUni failed to write block #%d. %s", static_cast<int>(blk),
                cve_strerror());
    std::exit(1);
  }
  return 1;
}

void CvMirrorBlock() {
  const char* kMibverMessage =
      "The 'mibver' of mirror info block has been updated from version 1 to version 2.";
  if (srcbig == 0) {
    if (bbuf[dbformat::kMirrorVersionOffset] == 1) {
      bbuf[dbformat::kMirrorVersionOffset] = 2;
      const uint32_t f888 = LoadU32(bbuf + 888, true);
      const uint64_t v892 = LoadU64(bbuf + 892, true);
      const uint64_t f40 = LoadU64(bbuf + 40, true);
      const uint32_t f36 = LoadU32(bbuf + 36, true);
      if (f888 != 0 && v892 != 0 && (v892 == f40 + 1 || (v892 == f40 && f888 >= f36))) {
        std::memmove(bbuf + dbformat::kMirrorV1MoveTo, bbuf + dbformat::kMirrorV1MoveFrom,
                     dbformat::kMirrorV1MoveLength);
        std::printf("The mirror info block has been converted from version 1 to version 2.");
      } else {
        std::printf("%s", kMibverMessage);
      }
      std::printf("\r\n");
    }
  } else if (bbuf[dbformat::kMirrorVersionOffset + 3] == 1) {
    bbuf[dbformat::kMirrorVersionOffset + 3] = 2;
    std::printf("%s\r\n", kMibverMessage);
  }
  for (const dbformat::FieldPlace& f : dbformat::kMirrorFields) {
    swap(bbuf + f.offset, static_cast<int>(f.width));
  }
}
