/*
 * Walks the nodes of one block and stops at the first field that cannot be where its node word
 * puts it. CheckOrdinaryBlock picks the walk by the type byte, after bounding the node area by the
 * block size. The walkers share that bound as dataend and step from node to node by the decoded
 * length. Failures pass through Fail, which fills the optional fault and gives false.
 */
#include "block_check.h"

#include "block_layout.h"
#include "byte_reader.h"

namespace dbformat {
namespace {

bool Fail(BlockFault* fault, const char* what, size_t offset) {
  if (fault != nullptr) *fault = BlockFault{what, offset};
  return false;
}

// The nodes of a pointer block, from offset 28 up to `dataend`.
bool CheckPointerNodes(const ByteReader& r, size_t dataend, BlockFault* fault) {
  size_t pos = kBlockHeaderSize;
  while (pos < dataend) {
    uint32_t w = 0;
    r.U32At(pos, &w);  // a word past the block reads as 0: a zero-length node
    const NodeShape s = DecodePointerNodeWord(w);
    if (w == 0 || s.length == 0) return Fail(fault, "zero-length pointer node", pos);
    const size_t p = pos + 4 + s.key + s.pad;
    // Width left for the pointer after the node word, key and pad: length 16 with key 8 and pad 0
    // leaves 4. It is signed because a key longer than its node makes it negative, which unsigned
    // arithmetic would turn into a huge width.
    const int64_t k = static_cast<int64_t>(s.length) - s.pad - s.key - 4;
    if (p > dataend || (k >= 2 && k <= 4 && !r.Has(p, static_cast<size_t>(k)))) {
      return Fail(fault, "pointer outside the node area", pos);
    }
    // The length is a non-zero multiple of 4 here, so the walk moves forward and ends.
    pos += s.length;
  }
  return true;
}

// The value of a data node with bit 31 set.
bool CheckValue(const ByteReader& r, size_t pos, const NodeShape& s, size_t dataend,
                uint32_t last_block, BlockFault* fault) {
  const size_t kp = pos + 4 + s.key + s.pad;
  const size_t nodeend = pos + s.length;
  // Must come before the kind byte is used: it places that byte inside the node and the whole node
  // inside the block, so the cases below need compare with nodeend alone.
  if (kp >= dataend || kp >= nodeend || !r.Has(0, nodeend)) {
    return Fail(fault, "value kind outside its node", pos);
  }
  uint8_t kind = 0;
  r.U8At(kp, &kind);
  const size_t v = kp + 1;
  switch (kind) {
    case kValueByteAnd64:
    case kValue64: {
      // Kind 1 has one byte before its 64-bit field. For a node at 28 with length 16, key 3 and
      // pad 0, the kind is at 35 and the node ends at 44: kind 8 fits at 36 to 43, while kind 1
      // would need 37 to 44 and fails.
      const size_t f = kind == kValue64 ? v : v + 1;
      if (f + 8 > nodeend) return Fail(fault, "64-bit value past its node", pos);
      return true;
    }
    case kValueBigString4:
    case kValueBigString5:
    case kValueBigString6: {
      // A value with no bytes after its kind holds no reference, so there is nothing to check.
      if (v >= nodeend) return true;
      if (v + 4 > nodeend) return Fail(fault, "big string reference past its node", pos);
      // Starts after the leading 32-bit field, which is not a block number. A tail shorter than 4
      // bytes is not read.
      for (size_t q = v + 4; q + 4 <= nodeend; q += 4) {
        uint32_t n = 0;
        r.U32At(q, &n);
        // Block 1 is the label, so the lowest block a reference may name is 2.
        if (n < 2 || n > last_block) return Fail(fault, "big string block outside the file", q);
      }
      return true;
    }
    default:
      if (kind > kMaxValueKind) return Fail(fault, "invalid value kind", kp);
      return true;
  }
}

// The nodes of a data (type 8) or directory (type 9) block.
bool CheckDataNodes(const ByteReader& r, uint8_t type, size_t dataend, uint32_t last_block,
                    BlockFault* fault) {
  size_t pos = kBlockHeaderSize;
  while (pos < dataend) {
    uint32_t w = 0;
    r.U32At(pos, &w);
    if (w == 0) return Fail(fault, "zero-length data node", pos);
    if (type == kTypeDirectory && (w & kNodeBit31) != 0) {
      return Fail(fault, "data node in a directory block", pos);
    }
    const NodeShape s = DecodeDataNodeWord(w);
    if (s.length == 0) return Fail(fault, "zero-length data node", pos);
    if (type == kTypeDirectory) {
      // The two 32-bit directory fields are adjacent, so one 8-byte check covers both. With the
      // node at 28, key 5 and pad 0 they start at 40, and the node needs a length of at least 20.
      const size_t f1 = pos + s.pad + s.key + kDirFieldDelta1;
      if (f1 > dataend || !r.Has(f1, 8) || f1 + 8 > pos + s.length) {
        return Fail(fault, "directory fields outside their node", pos);
      }
    } else if (s.long_form && !CheckValue(r, pos, s, dataend, last_block, fault)) {
      return false;
    }
    pos += s.length;
  }
  return true;
}

}  // namespace

bool CheckMapBlock(const uint8_t* block, size_t size, BlockFault* fault) {
  const ByteReader r(block, size);
  uint8_t letter = 0;
  if (!r.U8At(kMapLetterOffset, &letter) || letter != kMapLetter) {
    return Fail(fault, "no map letter", kMapLetterOffset);
  }
  return true;
}

bool CheckOrdinaryBlock(const uint8_t* block, size_t size, bool little_endian, uint32_t last_block,
                        BlockFault* fault) {
  ByteReader r(block, size);
  r.set_little_endian(little_endian);
  uint8_t type = 0;
  if (!r.U8At(kBlockTypeOffset, &type)) return Fail(fault, "block too short", 0);
  // Tested before the data length is read, because this type has no generic header and its first
  // bytes are no length.
  if (type == kTypeMirrorInfo) {
    uint32_t version = 0;
    if (!r.U32At(kMirrorVersionOffset, &version) || (version != 1 && version != 2)) {
      return Fail(fault, "unknown mirror information version", kMirrorVersionOffset);
    }
    return true;
  }
  uint32_t length = 0;
  r.U32At(kDataLengthOffset, &length);
  // Added in 64 bits so that a length near 2^32 cannot wrap to a small end where size_t is 32
  // bits. A block of 8192 bytes allows a length up to 8164.
  const uint64_t end = kBlockHeaderSize + static_cast<uint64_t>(length);
  if (end > size) return Fail(fault, "node area past the block", kDataLengthOffset);
  const size_t dataend = static_cast<size_t>(end);
  if (IsPointerType(type)) return CheckPointerNodes(r, dataend, fault);
  if (type == kTypeData || type == kTypeDirectory) {
    return CheckDataNodes(r, type, dataend, last_block, fault);
  }
  return true;  // big string blocks and other types: only the header is known
}

}  // namespace dbformat
