/*
 * Turns the identity and slots of a progress record into fixed-layout blocks and back, and
 * computes where the slots and notes lie. Both encoders zero a whole block, write the fields in
 * sequence and end with a checksum over them. Both decoders have Framed check the block first,
 * then read the fields in the same sequence and range-check them before setting the caller's
 * struct. A slot is judged against an identity, so the identity must be decoded first. Nothing
 * here touches a file.
 */
#include "progress_record.h"

#include <cstring>

#include "byte_order.h"
#include "byte_reader.h"

namespace dbformat {

namespace {

constexpr char kIdentityMagic[8] = {'Z', 'A', 'N', 'P', 'R', 'O', 'G', '1'};
constexpr char kSlotMagic[8] = {'Z', 'A', 'N', 'S', 'L', 'O', 'T', '1'};
// Version 2 added the notes area, version 3 the slot's prints_end. A record
// of another version is refused (each tool completes the runs it starts
// with the same build).
constexpr uint32_t kVersion = 3;

// Sequential little-endian writer over a fixed block.
class Writer {
 public:
  // No write is checked against the end of the block, so `out` must have room for all that
  // follows.
  explicit Writer(uint8_t* out) : p_(out) {}
  void Bytes(const void* v, size_t n) {
    std::memcpy(p_ + pos_, v, n);
    pos_ += n;
  }
  void U8(uint8_t v) { p_[pos_++] = v; }
  void U32(uint32_t v) {
    StoreU32(p_ + pos_, v, true);
    pos_ += 4;
  }
  void U64(uint64_t v) {
    StoreU64(p_ + pos_, v, true);
    pos_ += 8;
  }
  // Writes the whole array whatever `len` is, so the fields after it keep their offsets.
  void KeyId(const ProgressKeyId& k) {
    U8(k.len);
    Bytes(k.bytes, sizeof k.bytes);
  }
  size_t pos() const { return pos_; }

 private:
  uint8_t* p_;
  size_t pos_ = 0;
};

bool ReadKeyId(ByteReader* r, ProgressKeyId* k) {
  const uint8_t* bytes = nullptr;
  if (!r->U8(&k->len) || !r->Take(sizeof k->bytes, &bytes)) return false;
  std::memcpy(k->bytes, bytes, sizeof k->bytes);
  // A length beyond the array is refused here, before anyone can use it to index `bytes`.
  return k->len <= kProgressMaxKeyId;
}

// Checks magic, version and the checksum that follows `body` bytes; on
// success the reader stands after the version.
bool Framed(const uint8_t* data, size_t len, const char (&magic)[8], size_t body, ByteReader* r,
            std::string* why) {
  // Must come first: it keeps the magic comparison and the checksum read at `body` inside the
  // data.
  if (len < body + 8) {
    *why = "too short";
    return false;
  }
  if (std::memcmp(data, magic, sizeof magic) != 0) {
    *why = "not a progress record";
    return false;
  }
  uint64_t sum = 0;
  r->U64At(body, &sum);
  if (sum != ProgressChecksum(data, body)) {
    *why = "checksum mismatch (damaged)";
    return false;
  }
  uint32_t version = 0;
  r->Seek(sizeof magic);
  if (!r->U32(&version) || version != kVersion) {
    *why = "unknown version";
    return false;
  }
  return true;
}

// Bytes of the identity's encoded fields (before the checksum).
constexpr size_t kIdentityBody =
    8 + 4 + 2 + 8 * 3 + 4 + 8 * 2 + 4 + 2 * (1 + kProgressMaxKeyId) + 8 + 4 + 8;
// Must equal what EncodeProgressSlot writes before its checksum, 77 bytes, because Framed looks
// for the checksum exactly there. A new field has to go into the encoder, the decoder and this
// sum.
constexpr size_t kSlotBody = 8 + 4 + 8 + 1 + 8 * 4 + 8 + 8 + 8;

}  // namespace

std::string ProgressRecordPath(const std::string& file) { return file + kProgressSuffix; }

// `a` sums the 8-byte words and `b` sums the running values of `a`, so swapping two different
// words changes the result. Overflow simply wraps.
uint64_t ProgressChecksum(const uint8_t* data, size_t len) {
  uint64_t a = 1, b = 0;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    a += LoadU64(data + i, true);
    b += a;
  }
  uint8_t tail[8] = {};
  if (len > i) std::memcpy(tail, data + i, len - i);
  // The tail is padded with zeros, so the length is added to tell inputs apart: three bytes and
  // the same three plus a zero byte give equal tails, but add 3 and 4.
  a += LoadU64(tail, true) + len;
  b += a;
  return a ^ (b << 1 | b >> 63) * 0x9E3779B97F4A7C15ull;
}

// The head follows the identity's block, and the slots start at the next block boundary. With an
// empty head and a `batch_max` of one block, slot 0 is at block 1, slot 1 at block 3 and the notes
// at block 5. `id.head` must already hold the head, or every offset comes out too low.
uint64_t ProgressSlotOffset(const ProgressIdentity& id, int index) {
  const uint64_t head_end = kProgressBlock + id.head.size();
  const uint64_t base = (head_end + kProgressBlock - 1) / kProgressBlock * kProgressBlock;
  const uint64_t room = (id.batch_max + kProgressBlock - 1) / kProgressBlock * kProgressBlock;
  return base + static_cast<uint64_t>(index) * (kProgressBlock + room);
}

uint64_t ProgressNotesOffset(const ProgressIdentity& id) { return ProgressSlotOffset(id, 2); }

void EncodeProgressIdentity(const ProgressIdentity& id, uint8_t* out) {
  std::memset(out, 0, kProgressBlock);
  Writer w(out);
  w.Bytes(kIdentityMagic, sizeof kIdentityMagic);
  w.U32(kVersion);
  w.U8(id.tool);
  w.U8(id.operation);
  w.U64(id.device);
  w.U64(id.inode);
  w.U64(id.size);
  w.U32(id.unit_size);
  w.U64(id.data_start);
  w.U64(id.data_end);
  w.U32(id.aux);
  w.KeyId(id.in_key);
  w.KeyId(id.out_key);
  w.U64(id.batch_max);
  w.U32(static_cast<uint32_t>(id.head.size()));
  w.U64(ProgressChecksum(id.head.data(), id.head.size()));
  // The position is taken before this write moves it, so the sum covers just the fields.
  w.U64(ProgressChecksum(out, w.pos()));
}

// `id->head` comes back empty: the caller has to read `*head_len` bytes into it and compare them
// with `*head_sum`.
bool DecodeProgressIdentity(const uint8_t* data, size_t len, ProgressIdentity* id, size_t* head_len,
                            uint64_t* head_sum, std::string* why) {
  ByteReader r(data, len);
  r.set_little_endian(true);
  if (!Framed(data, len, kIdentityMagic, kIdentityBody, &r, why)) return false;
  ProgressIdentity got;
  uint32_t head = 0;
  if (!r.U8(&got.tool) || !r.U8(&got.operation) || !r.U64(&got.device) || !r.U64(&got.inode) ||
      !r.U64(&got.size) || !r.U32(&got.unit_size) || !r.U64(&got.data_start) ||
      !r.U64(&got.data_end) || !r.U32(&got.aux) || !ReadKeyId(&r, &got.in_key) ||
      !ReadKeyId(&r, &got.out_key) || !r.U64(&got.batch_max) || !r.U32(&head) || !r.U64(head_sum)) {
    *why = "malformed identity";
    return false;
  }
  if (got.unit_size == 0 || got.unit_size > kProgressMaxUnit || got.data_start > got.data_end ||
      got.data_end > got.size || got.batch_max == 0 || got.batch_max > kProgressMaxBatch ||
      head > kProgressMaxHead || head > got.size) {
    *why = "values out of range";
    return false;
  }
  *id = got;
  *head_len = head;
  return true;
}

void EncodeProgressSlot(const ProgressSlot& slot, uint64_t data_sum, uint8_t* out) {
  std::memset(out, 0, kProgressBlock);
  Writer w(out);
  w.Bytes(kSlotMagic, sizeof kSlotMagic);
  w.U32(kVersion);
  w.U64(slot.sequence);
  w.U8(slot.mode);
  w.U64(slot.done);
  w.U64(slot.limit);
  w.U64(slot.batch_offset);
  w.U64(slot.batch_length);
  w.U64(data_sum);
  w.U64(slot.notes_length);
  w.U64(slot.prints_end);
  w.U64(ProgressChecksum(out, w.pos()));
}

// `*data_sum` is only handed back; checking the batch's bytes against it is left to the caller.
bool DecodeProgressSlot(const uint8_t* data, size_t len, const ProgressIdentity& id,
                        ProgressSlot* slot, uint64_t* data_sum, std::string* why) {
  ByteReader r(data, len);
  r.set_little_endian(true);
  if (!Framed(data, len, kSlotMagic, kSlotBody, &r, why)) return false;
  ProgressSlot got;
  if (!r.U64(&got.sequence) || !r.U8(&got.mode) || !r.U64(&got.done) || !r.U64(&got.limit) ||
      !r.U64(&got.batch_offset) || !r.U64(&got.batch_length) || !r.U64(data_sum) ||
      !r.U64(&got.notes_length) || !r.U64(&got.prints_end)) {
    *why = "malformed slot";
    return false;
  }
  const bool mode_ok = got.mode == kProgressForward || got.mode == kProgressRollback;
  // Subtracting after the offset check avoids a sum that could wrap: with size 100 and offset 90,
  // a length of 20 exceeds the 10 left. An empty batch may lie before `data_start`, as the guard's
  // print states do with offset 0.
  const bool batch_ok = got.batch_length <= id.batch_max && got.batch_offset <= id.size &&
                        got.batch_length <= id.size - got.batch_offset &&
                        (got.batch_length == 0 || got.batch_offset >= id.data_start);
  const bool limits_ok = got.done <= id.size && got.limit <= id.size && got.prints_end <= id.size &&
                         (got.mode != kProgressRollback || got.done <= got.limit);
  if (!mode_ok || !batch_ok || !limits_ok || got.sequence == 0) {
    *why = "values out of range";
    return false;
  }
  *slot = got;
  return true;
}

}  // namespace dbformat
