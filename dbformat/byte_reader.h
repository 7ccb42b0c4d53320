// Bounds-checked reading of untrusted bytes: a span and a position. Every
// read either succeeds or fails without touching anything past the span,
// and a failed read leaves the position where it was. Fields are read in
// either byte order; positioned forms (At) read at a given offset without
// moving.
//
// Used wherever bytes come from outside the program: database blocks and
// labels, journal headers and keyfiles.
#ifndef ZAN_DBFORMAT_BYTE_READER_H_
#define ZAN_DBFORMAT_BYTE_READER_H_

#include <cstddef>
#include <cstdint>

#include "byte_order.h"

namespace dbformat {

// A block caught half way through a change of byte order: sector by sector
// it holds its fields in one of two renderings, those of the `flipped`
// sectors in the order opposite to the reader's. The reader's rendering of
// the bytes around each inner sector boundary b, [b - kMixedKnownBefore,
// b + known_after), is known apart (`known`, laid out like the span). That
// covers every field up to 8 bytes that crosses a boundary, and, with
// known_after at 24, the 16 bytes after a boundary that a chained cipher
// cannot recover where the renderings change. A field wholly inside such a
// window is read from `known`; any other from the span, reversed when its
// sector is flipped.
inline constexpr size_t kMixedKnownBefore = 8;
struct MixedOrder {
  size_t sector = 512;
  const bool* flipped = nullptr;  // one per sector of the span
  const uint8_t* known = nullptr;
  size_t known_after = 8;
};

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  size_t size() const { return size_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }

  // True when `n` bytes starting at `offset` lie within the span.
  bool Has(size_t offset, size_t n) const { return offset <= size_ && n <= size_ - offset; }

  // Moves to `offset` (at most the size). False, position unchanged, past it.
  bool Seek(size_t offset) {
    if (offset > size_) return false;
    pos_ = offset;
    return true;
  }
  bool Skip(size_t n) { return Has(pos_, n) && Seek(pos_ + n); }

  // Takes the next `n` bytes: *out points at them within the span.
  bool Take(size_t n, const uint8_t** out) {
    if (!Has(pos_, n)) return false;
    *out = data_ + pos_;
    pos_ += n;
    return true;
  }

  bool U8(uint8_t* v) { return Field(1, v); }
  bool U16(uint16_t* v) { return Field(2, v); }
  bool U32(uint32_t* v) { return Field(4, v); }
  bool U64(uint64_t* v) { return Field(8, v); }

  // Fixed-size fields at `offset`, position unchanged.
  bool U8At(size_t offset, uint8_t* v) const { return FieldAt(offset, 1, v); }
  bool U16At(size_t offset, uint16_t* v) const { return FieldAt(offset, 2, v); }
  bool U32At(size_t offset, uint32_t* v) const { return FieldAt(offset, 4, v); }
  bool U64At(size_t offset, uint64_t* v) const { return FieldAt(offset, 8, v); }
  // Bytes at `offset`: *out points at them within the span.
  bool BytesAt(size_t offset, size_t n, const uint8_t** out) const {
    if (!Has(offset, n)) return false;
    *out = data_ + offset;
    return true;
  }

  // Byte order of the multi-byte fields (little-endian unless set).
  void set_little_endian(bool le) { little_endian_ = le; }
  bool little_endian() const { return little_endian_; }

  // Reads the span's fields as a block in two renderings (null: as one).
  // The view must outlive the reader.
  void set_mixed(const MixedOrder* mixed) { mixed_ = mixed; }

 private:
  template <typename T>
  bool FieldAt(size_t offset, size_t width, T* v) const {
    if (!Has(offset, width)) return false;
    const uint8_t* p = data_ + offset;
    bool little = little_endian_;
    if (mixed_ != nullptr && width > 1) {
      const size_t s = mixed_->sector;
      // The last boundary whose window starts at or before the field.
      const size_t b = (offset + kMixedKnownBefore) / s * s;
      if (b != 0 && b < size_ && offset + width <= b + mixed_->known_after) {
        p = mixed_->known + offset;
      } else if (mixed_->flipped[offset / s]) {
        little = !little;
      }
    }
    switch (width) {
      case 1:
        *v = static_cast<T>(p[0]);
        break;
      case 2:
        *v = static_cast<T>(LoadU16(p, little));
        break;
      case 4:
        *v = static_cast<T>(LoadU32(p, little));
        break;
      default:
        *v = static_cast<T>(LoadU64(p, little));
        break;
    }
    return true;
  }
  template <typename T>
  bool Field(size_t width, T* v) {
    if (!FieldAt(pos_, width, v)) return false;
    pos_ += width;
    return true;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool little_endian_ = true;
  const MixedOrder* mixed_ = nullptr;
};

}  // namespace dbformat

#endif  // ZAN_DBFORMAT_BYTE_READER_H_
