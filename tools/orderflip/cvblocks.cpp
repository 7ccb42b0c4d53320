#include "cvblocks.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "block_iv.h"
#include "block_layout.h"
#include "byte_reader.h"
#include "file_io.h"
#include "fileguard.h"
#include "label.h"
#include "resume.h"
#include "window.h"

namespace {

using dbformat::ByteReader;

bool FileLittle(const OrderflipRun& st) { return st.srcbig == 0; }

// The block conversions' reports, which a loop that only rebuilds its state
// (OrderflipRun::dry) keeps to itself.
__attribute__((format(printf, 2, 3))) void Say(const OrderflipRun& st, const char* format, ...) {
  if (st.dry) return;
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
}

// A forward conversion that keeps a progress record notes what it changes
// beyond what converting back restores.
bool Noting(const OrderflipRun& st) { return st.record && st.undo == nullptr && !st.dry; }

// A reader over one block of `st`, in the file's current order.
ByteReader BlockReader(const OrderflipRun& st, const unsigned char* buf, size_t size) {
  ByteReader r(buf, size);
  r.set_little_endian(FileLittle(st));
  r.set_mixed(st.mixed);
  return r;
}

// Takes the 32-bit field at `pos` in native form (the file's current order)
// and reverses it in place. False when the field is not inside the block.
bool take32(const ByteReader& r, unsigned char* buf, size_t pos, uint32_t* v) {
  if (!r.U32At(pos, v)) return false;
  swap(buf + pos, 4);
  return true;
}

void reverse_header_fields(unsigned char* b) {
  for (const dbformat::FieldPlace& f : dbformat::kHeaderFields) {
    swap(b + f.offset, static_cast<int>(f.width));
  }
}

// Reverses `count` 16-bit characters from `first`, never past the slot of
// `slot` bytes (a label naming more is refused before the conversion).
void cv_wide_chars(OrderflipRun& st, size_t first, size_t count, size_t slot) {
  for (size_t i = 0; i < count && 2 * (i + 1) <= slot; ++i) swap(st.cur + first + 2 * i, 2);
}

// Reverses the header of a counted string at `off` in the label and, when
// it says they are 16-bit, its characters.
void cv_counted_string(OrderflipRun& st, size_t off) {
  const ByteReader r = BlockReader(st, st.cur, dbformat::kLabelDataSize);
  uint16_t header = 0;
  r.U16At(off, &header);
  swap(st.cur + off, 2);
  if ((header & dbformat::kCountedStringWide) == 0) return;
  cv_wide_chars(st, off + 2, header & dbformat::kCountedStringCountMask,
                dbformat::LabelStringSlot(off));
}

// Positions in the bad-data-format messages are offsets within the block.
void bad_format(const OrderflipRun& st, const char* kind, uint32_t blk, int which, size_t p) {
  Say(st, "\r\nIn %s block #%d, %d bad data format p=%x,bbuf=%x, dataend=%x\r\n", kind,
      static_cast<int>(blk), which, static_cast<unsigned>(p), 0u,
      static_cast<unsigned>(st.dataend));
}

void bad_node_end(const OrderflipRun& st, uint32_t blk, size_t pntend) {
  Say(st, "\r\nIn Data block #%d, 3 bad data format pntend=%x,bbuf=%x, dataend=%x\r\n",
      static_cast<int>(blk), static_cast<unsigned>(pntend), 0u, static_cast<unsigned>(st.dataend));
}

void zero_length_data_node(const OrderflipRun& st, uint32_t blk, int node, size_t pos) {
  Say(st, "\r\nIn Data block #%u, node #%d at offset %d is zero length.\r\n", blk, node,
      static_cast<int>(pos));
}

// ---- Data and directory nodes ----

// What the walk of a data block does after one node.
enum class Walk { kNext, kStop, kFatal };

// The two 32-bit fields of a directory node.
Walk cv_directory_node(OrderflipRun& st, uint32_t blk, size_t pos, const dbformat::NodeShape& s) {
  const ByteReader r = BlockReader(st, st.cur, st.BlkSiz);
  // Both fields must lie within their node: reversing one that runs into
  // the next node's word would change that word before it is read.
  const size_t f1 = pos + s.pad + s.key + dbformat::kDirFieldDelta1;
  if (f1 > st.dataend || !r.Has(f1, 8) || f1 + 8 > pos + s.length) {
    bad_format(st, "Data", blk, 1, f1);
    return Walk::kStop;
  }
  swap(st.cur + f1, 4);
  swap(st.cur + f1 + 4, 4);
  return Walk::kNext;
}

// The 32-bit field and the block numbers of a big string reference from `v`
// to the node end; each referred block is converted on its own.
Walk cv_big_string_refs(OrderflipRun& st, uint32_t blk, size_t v, size_t nodeend, bool wide,
                        Status* fatal) {
  const ByteReader r = BlockReader(st, st.cur, st.BlkSiz);
  if (v >= nodeend) return Walk::kNext;
  // The field belongs to this node, like the block numbers after it.
  if (v + 4 > nodeend || !r.Has(v, 4)) {
    bad_node_end(st, blk, nodeend);
    return Walk::kStop;
  }
  swap(st.cur + v, 4);
  for (size_t q = v + 4; q + 4 <= nodeend; q += 4) {
    uint32_t n = 0;
    take32(r, st.cur, q, &n);
    if (!CvBigUni(st, n, wide ? 1 : 0, fatal)) {
      if (!fatal->ok) return Walk::kFatal;
      Say(st, "\n\rCvBigUni() failed in block %d. This could be a lost block.",
          static_cast<int>(n));
    }
  }
  return Walk::kNext;
}

// The value of a data node with bit 31 set: the kind byte, then its fields.
Walk cv_value_node(OrderflipRun& st, uint32_t blk, size_t pos, const dbformat::NodeShape& s,
                   Status* fatal) {
  const ByteReader r = BlockReader(st, st.cur, st.BlkSiz);
  const size_t kp = pos + 4 + s.key + s.pad;
  const size_t nodeend = pos + s.length;
  if (kp >= st.dataend) {
    bad_format(st, "Data", blk, 2, kp);
    return Walk::kStop;
  }
  if (kp >= nodeend || !r.Has(0, nodeend)) {
    bad_node_end(st, blk, nodeend);
    return Walk::kStop;
  }
  const uint8_t kind = st.cur[kp];
  const size_t v = kp + 1;
  switch (kind) {
    case dbformat::kValueWords32:
      for (size_t q = v; q + 4 <= nodeend; q += 4) swap(st.cur + q, 4);
      return Walk::kNext;
    case dbformat::kValueChars16:
      for (size_t q = v; q + 2 <= nodeend; q += 2) swap(st.cur + q, 2);
      return Walk::kNext;
    case dbformat::kValueByteAnd64:
    case dbformat::kValue64: {
      const size_t f = kind == dbformat::kValue64 ? v : v + 1;
      // The field belongs to this node: reversing one that runs past the
      // node's end would rewrite the next node's word.
      if (f + 8 > nodeend || !r.Has(f, 8)) {
        bad_node_end(st, blk, nodeend);
        return Walk::kStop;
      }
      swap(st.cur + f, 8);
      return Walk::kNext;
    }
    case dbformat::kValueBigString4:
    case dbformat::kValueBigString5:
    case dbformat::kValueBigString6:
      return cv_big_string_refs(st, blk, v, nodeend, kind == dbformat::kValueBigString5, fatal);
    case dbformat::kValueBytes3:
    case dbformat::kValueBytes7:
      return Walk::kNext;
    default:
      Say(st, "\r\nInvalid data type (%d) in block #%d.\r\n", kind, static_cast<int>(blk));
      return Walk::kStop;
  }
}

// One node of a data or directory block at `pos`; *length is its length.
Walk cv_data_node(OrderflipRun& st, uint32_t blk, uint8_t type, int node, size_t pos,
                  uint32_t* length, Status* fatal) {
  const ByteReader r = BlockReader(st, st.cur, st.BlkSiz);
  uint32_t w = 0;
  if (!take32(r, st.cur, pos, &w) || w == 0) {
    zero_length_data_node(st, blk, node, pos);
    return Walk::kStop;
  }
  if (type == dbformat::kTypeDirectory && (w & dbformat::kNodeBit31) != 0) {
    Say(st, "\r\nIn block #%d (GDIR), at offset %d, a GDATA node is a type 2 record.\r\n",
        static_cast<int>(blk), static_cast<int>(pos));
    return Walk::kStop;
  }
  const dbformat::NodeShape s = dbformat::DecodeDataNodeWord(w);
  if (s.length == 0) {
    zero_length_data_node(st, blk, node, pos);
    return Walk::kStop;
  }
  *length = s.length;
  if (type == dbformat::kTypeDirectory) return cv_directory_node(st, blk, pos, s);
  if (s.long_form) return cv_value_node(st, blk, pos, s, fatal);
  return Walk::kNext;
}

void crypt_block(const OrderflipRun& st, unsigned char* buf, uint32_t blk, bool encrypt) {
  if (encrypt) {
    dbformat::EncryptBlock(buf, buf, st.BlkSiz, blk, &st.db_enc_ectx);
  } else {
    dbformat::DecryptBlock(buf, buf, st.BlkSiz, blk, &st.db_enc_ectx, &st.db_enc_dctx);
  }
}

// Reverses what the byte order decides in a big string block: its data
// length, its header fields and, when `wide`, its 16-bit characters. Its
// own inverse.
void reverse_big_string(const OrderflipRun& st, unsigned char* big, int wide) {
  swap(big + dbformat::kDataLengthOffset, 4);
  reverse_header_fields(big);
  if (wide) {
    for (size_t q = dbformat::kBlockHeaderSize; q + 2 <= st.BlkSiz; q += 2) swap(big + q, 2);
  }
}

// What converting one big string block came to.
enum class BigResult { kFailed, kAlready, kConverted };

// Converts big string block `blk` held in clear in `big` and gives it
// `marker`; fails (reported) on a bad data length.
BigResult flip_big_string(const OrderflipRun& st, uint32_t blk, int wide, unsigned char* big,
                          uint8_t marker) {
  const ByteReader r = BlockReader(st, big, st.BlkSiz);
  uint32_t len = 0;
  r.U32At(dbformat::kDataLengthOffset, &len);
  if (dbformat::kBlockHeaderSize + static_cast<uint64_t>(len) > st.BlkSiz) {
    Say(st, "\r\nBad big string block, block #%d, bad offset %lld\r\n", static_cast<int>(blk),
        static_cast<long long>(len));
    return BigResult::kFailed;
  }
  reverse_big_string(st, big, wide);
  big[dbformat::kBigStringMarkerOffset] = marker;
  return BigResult::kConverted;
}

// Converts big string block `blk` held in clear in `big`: fails on another
// type or a bad data length (reported), leaves a block already in the
// target order alone, else converts it and marks it with the new order.
// Undoing a conversion leaves big string blocks to UndoBigStrings.
BigResult cv_big_string(const OrderflipRun& st, uint32_t blk, int wide, unsigned char* big) {
  if (big[dbformat::kBlockTypeOffset] != dbformat::kTypeBigString) return BigResult::kFailed;
  if (st.undo != nullptr) return BigResult::kAlready;
  const uint8_t marker = big[dbformat::kBigStringMarkerOffset];
  const uint8_t new_marker =
      st.srcbig == 0 ? dbformat::kMarkerBigEndian : dbformat::kMarkerLittleEndian;
  if (marker == new_marker) return BigResult::kAlready;
  return flip_big_string(st, blk, wide, big, new_marker);
}

// A big string block the window holds: converted there (in a copy, so a
// block that fails stays as it was) and written with the window.
int cv_big_in_window(OrderflipRun& st, uint32_t blk, int wide) {
  const size_t slot = blk - st.win->first;
  unsigned char* held = st.win->out + slot * st.BlkSiz;
  std::memcpy(st.bigbuf, held, st.BlkSiz);
  const BigResult r = cv_big_string(st, blk, wide, st.bigbuf);
  if (r == BigResult::kConverted) {
    if (Noting(st)) {
      NoteBigString(&st.win->notes, blk, held[dbformat::kBigStringMarkerOffset], wide);
    }
    std::memcpy(held, st.bigbuf, st.BlkSiz);
    st.win->write[slot] = 1;
  }
  return r == BigResult::kFailed ? 0 : 1;
}

}  // namespace

void RevertBigString(const OrderflipRun& st, unsigned char* big, uint8_t marker, int wide) {
  reverse_big_string(st, big, wide);
  big[dbformat::kBigStringMarkerOffset] = marker;
}

int CvBigStringAlone(const OrderflipRun& st, uint32_t blk, int wide, unsigned char* big) {
  const uint8_t marker =
      st.srcbig == 0 ? dbformat::kMarkerBigEndian : dbformat::kMarkerLittleEndian;
  return flip_big_string(st, blk, wide, big, marker) == BigResult::kConverted ? 1 : 0;
}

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

void EncryptBlockInPlace(const OrderflipRun& st, unsigned char* buf, uint32_t blk) {
  crypt_block(st, buf, blk, true);
}

void DecryptBlockInPlace(const OrderflipRun& st, unsigned char* buf, uint32_t blk) {
  crypt_block(st, buf, blk, false);
}

void CvLabel(OrderflipRun& st) {
  const ByteReader r = BlockReader(st, st.cur, dbformat::kLabelDataSize);
  // The directory name length decides how the name is converted; read it
  // before its field is reversed.
  uint16_t namelen = 0;
  r.U16At(dbformat::kLabelDirNameLengthOffset, &namelen);
  for (size_t off : dbformat::kLabelU16Fields) swap(st.cur + off, 2);
  for (size_t off : dbformat::kLabelU32Fields) swap(st.cur + off, 4);
  if (namelen > dbformat::kMaxNarrowDirNameLength) {
    cv_wide_chars(st, dbformat::kLabelDirNameOffset, namelen & 0xFFu, dbformat::kLabelDirNameSlot);
  }
  cv_counted_string(st, dbformat::kLabelCountedStringOffset);
  cv_counted_string(st, dbformat::kLabelKeyIdHeaderOffset);
}

void CvMap(const OrderflipRun& st, unsigned char* buf) {
  for (size_t off : dbformat::kMapFieldOffsets) swap(buf + off, 4);
  for (size_t off = dbformat::kMapWordsOffset; off + 4 <= st.BlkSiz; off += 4) swap(buf + off, 4);
}

int CvHeader(OrderflipRun& st, uint32_t blk) {
  const ByteReader r = BlockReader(st, st.cur, st.BlkSiz);
  uint32_t len = 0;
  take32(r, st.cur, dbformat::kDataLengthOffset, &len);
  const uint64_t end = dbformat::kBlockHeaderSize + static_cast<uint64_t>(len);
  if (end > st.BlkSiz) {
    Say(st, "\r\nSkip a bad block, block #%d, bad offset %lld: the block stays %s\r\n",
        static_cast<int>(blk), static_cast<long long>(len),
        FileLittle(st) ? "little-endian" : "big-endian");
    return 0;
  }
  st.dataend = static_cast<uint32_t>(end);
  reverse_header_fields(st.cur);
  return 1;
}

void CvPointer(OrderflipRun& st, uint32_t blk) {
  const ByteReader r = BlockReader(st, st.cur, st.BlkSiz);
  size_t pos = dbformat::kBlockHeaderSize;
  for (int node = 1; pos < st.dataend; ++node) {
    uint32_t w = 0;
    take32(r, st.cur, pos, &w);
    const dbformat::NodeShape s = dbformat::DecodePointerNodeWord(w);
    if (w == 0 || s.length == 0) {
      Say(st, "\r\nIn Pointer block #%u, node #%d (Type %d) at offset %d is zero length.\r\n", blk,
          node, s.long_form ? 1 : 2, static_cast<int>(pos));
      return;
    }
    const size_t p = pos + 4 + s.key + s.pad;
    const int64_t k = static_cast<int64_t>(s.length) - s.pad - s.key - 4;
    // The pointer must start within the node area and, to be touched at
    // all, lie within the block.
    if (p > st.dataend || (k >= 2 && k <= 4 && !r.Has(p, static_cast<size_t>(k)))) {
      bad_format(st, "Pointer", blk, 1, p);
      return;
    }
    if (k == 4) {
      swap(st.cur + p, 4);
    } else if (k == 2) {
      swap(st.cur + p, 2);
    } else if (k == 3) {
      unsigned char t = st.cur[p];
      st.cur[p] = st.cur[p + 2];
      st.cur[p + 2] = t;
    }
    pos += s.length;
  }
}

Status CvData(OrderflipRun& st, uint32_t blk) {
  const uint8_t type = st.cur[dbformat::kBlockTypeOffset];
  Status fatal;
  size_t pos = dbformat::kBlockHeaderSize;
  for (int node = 1; pos < st.dataend; ++node) {
    uint32_t length = 0;
    const Walk next = cv_data_node(st, blk, type, node, pos, &length, &fatal);
    if (next == Walk::kFatal) return fatal;
    if (next == Walk::kStop) break;
    pos += length;
  }
  return Status::Ok();
}

int CvBigUni(OrderflipRun& st, uint32_t blk, int wide, Status* fatal) {
  // Undoing a conversion, big string blocks are put back from its notes;
  // a block converted on its own touches no other.
  if (st.undo != nullptr || st.alone) return 1;
  // Block 1 is the label and block 0 does not exist.
  if (blk > st.lastblk || blk < 2) {
    Say(st, "\r\nBig Unicode Node points to block (%d) that is not in the file.",
        static_cast<int>(blk));
    return 0;
  }
  // A block the loop has yet to reach is converted when it gets there, in
  // the window, instead of by a read and a write of its own now.
  if (st.loop_block != 0 && blk > st.loop_block) {
    st.pending_big.emplace(blk, wide);
    return 1;
  }
  if (st.win->Holds(blk)) return cv_big_in_window(st, blk, wide);
  // A block behind the loop's range was seen by the interrupted run whose
  // state the loop rebuilds.
  if (st.dry) return 1;

  // Converted already by this run, to be written with a window.
  for (const BlockWindow& w : st.windows) {
    for (const BlockWindow::Behind& b : w.behind) {
      if (b.blk == blk) return 1;
    }
  }
  // The file must hold what the loop made of the block.
  *fatal = WindowsSettleBlock(st, blk);
  if (!fatal->ok) return 0;
  const off_t at = static_cast<off_t>(blk - 1) * st.BlkSiz;
  unsigned char* big = st.bigbuf;
  errno = 0;
  if (read_at(st.frw, big, st.BlkSiz, at) != st.BlkSiz) {
    *fatal = ReadFailure(st,
                         errno == ESPIPE ? "\r\nCvBigUni failed to seek block #%d. %s"
                                         : "\r\nCvBigUni failed to read block #%d. %s",
                         blk);
    return 0;
  }
  std::memcpy(st.bigold, big, st.BlkSiz);
  if (st.encrypted) crypt_block(st, big, blk, false);
  const uint8_t old_marker = big[dbformat::kBigStringMarkerOffset];
  const BigResult r = cv_big_string(st, blk, wide, big);
  if (r != BigResult::kConverted) return r == BigResult::kFailed ? 0 : 1;
  if (st.encrypted) crypt_block(st, big, blk, true);
  if (st.guard) {
    // Written with the window that refers to it, after its bytes as stored
    // are in the progress record: a run taken up from that window puts it
    // back and converts it again.
    if (Noting(st)) NoteBigString(&st.win->notes, blk, old_marker, wide);
    st.win->behind.push_back({blk, std::vector<unsigned char>(st.bigold, st.bigold + st.BlkSiz),
                              std::vector<unsigned char>(big, big + st.BlkSiz)});
    return 1;
  }
  *fatal = CheckFileEnd(st, static_cast<uint64_t>(at) + st.BlkSiz);
  if (!fatal->ok) return 0;
  const size_t put = write_at(st.frw, big, st.BlkSiz, at);
  if (put != st.BlkSiz) {
    // Put back what was written, so the block stays wholly as it was.
    const int err = errno;
    if (put > 0) write_at(st.frw, st.bigold, put, at);
    errno = err;
    *fatal = Status::Fail("\r\nCvBigUni failed to write block #%d. %s", static_cast<int>(blk),
                          cve_strerror().c_str());
    return 0;
  }
  return 1;
}

Status UndoBigStrings(OrderflipRun& st, uint64_t done) {
  const uint8_t given = st.srcbig ? dbformat::kMarkerBigEndian : dbformat::kMarkerLittleEndian;
  // Blocks are put back in groups of about a batch: the stored bytes of a
  // group go to the record's notes with the state that covers its writes.
  struct Put {
    uint32_t blk;
    std::vector<unsigned char> bytes;
  };
  std::vector<Put> group;
  std::vector<uint8_t> notes;
  auto flush = [&]() -> Status {
    if (group.empty()) return Status::Ok();
    std::string why;
    if (!CompactNotesWhenDue(st, &why) ||
        !st.record->AppendNotes(notes.data(), notes.size(), &why) ||
        !st.guard->BeforeWriteBehind(done, 0, nullptr, done, &why)) {
      return Status::Fail("\r\nCvBigUni failed to protect block #%d. %s\r\n",
                          static_cast<int>(group.front().blk), why.c_str());
    }
    for (const Put& p : group) {
      const off_t at = static_cast<off_t>(p.blk - 1) * st.BlkSiz;
      if (write_at(st.frw, p.bytes.data(), st.BlkSiz, at) != st.BlkSiz) {
        return Status::Fail("\r\nCvBigUni failed to write block #%d. %s", static_cast<int>(p.blk),
                            cve_strerror().c_str());
      }
    }
    group.clear();
    notes.clear();
    return Status::Ok();
  };
  unsigned char* big = st.bigbuf;
  for (const auto& [blk, note] : st.undo->big) {
    if (blk < 2 || blk > st.lastblk) continue;
    const off_t at = static_cast<off_t>(blk - 1) * st.BlkSiz;
    errno = 0;
    if (read_at(st.frw, big, st.BlkSiz, at) != st.BlkSiz) {
      return ReadFailure(st, "\r\nCvBigUni failed to read block #%d. %s", blk);
    }
    std::memcpy(st.bigold, big, st.BlkSiz);
    if (st.encrypted) crypt_block(st, big, blk, false);
    // Only while it bears the mark the conversion gave it: once put back,
    // it is left alone.
    if (big[dbformat::kBlockTypeOffset] != dbformat::kTypeBigString ||
        big[dbformat::kBigStringMarkerOffset] != given ||
        flip_big_string(st, blk, note.wide, big, note.marker) != BigResult::kConverted) {
      continue;
    }
    if (st.encrypted) crypt_block(st, big, blk, true);
    NoteStoredBlock(&notes, st.record->current().sequence + 1, blk, st.bigold, st.BlkSiz);
    group.push_back({blk, std::vector<unsigned char>(big, big + st.BlkSiz)});
    if (notes.size() >= st.record->identity().batch_max) {
      Status s = flush();
      if (!s.ok) return s;
    }
  }
  return flush();
}

Status ConvertPendingBigString(OrderflipRun& st, uint32_t blk) {
  auto it = st.pending_big.find(blk);
  if (it == st.pending_big.end()) return Status::Ok();
  const int wide = it->second;
  st.pending_big.erase(it);
  if (!st.win->Holds(blk)) {
    errno = st.win->read_errno;
    return ReadFailure(st, "\r\nCvBigUni failed to read block #%d. %s", blk);
  }
  if (!cv_big_in_window(st, blk, wide)) {
    Say(st, "\n\rCvBigUni() failed in block %d. This could be a lost block.",
        static_cast<int>(blk));
  }
  return Status::Ok();
}

void CvMirrorBlock(OrderflipRun& st) {
  const char* kMibverMessage =
      "The 'mibver' of mirror info block has been updated from version 1 to version 2.";
  unsigned char* b = st.cur;
  if (st.srcbig == 0) {
    if (b[dbformat::kMirrorVersionOffset] == 1) {
      b[dbformat::kMirrorVersionOffset] = 2;
      const ByteReader r(b, st.BlkSiz);  // little-endian
      uint32_t f888 = 0, f36 = 0;
      uint64_t v892 = 0, f40 = 0;
      r.U32At(888, &f888);
      r.U64At(892, &v892);
      r.U64At(40, &f40);
      r.U32At(36, &f36);
      if (f888 != 0 && v892 != 0 && (v892 == f40 + 1 || (v892 == f40 && f888 >= f36))) {
        std::memmove(b + dbformat::kMirrorV1MoveTo, b + dbformat::kMirrorV1MoveFrom,
                     dbformat::kMirrorV1MoveLength);
        Say(st, "The mirror info block has been converted from version 1 to version 2.");
      } else {
        Say(st, "%s", kMibverMessage);
      }
      Say(st, "\r\n");
    }
  } else if (b[dbformat::kMirrorVersionOffset + 3] == 1) {
    b[dbformat::kMirrorVersionOffset + 3] = 2;
    Say(st, "%s\r\n", kMibverMessage);
  }
  for (const dbformat::FieldPlace& f : dbformat::kMirrorFields) {
    swap(b + f.offset, static_cast<int>(f.width));
  }
}
