// Bounds-checked reading of untrusted bytes.
//
// A CheckedReader walks a span of bytes from a position. Every read either
// takes the whole field and advances, or fails without reading anything
// and leaves the position where it was; nothing is ever read past the end
// of the span.
#ifndef ZAN_AGENT_REGISTRY_CHECKED_READER_H_
#define ZAN_AGENT_REGISTRY_CHECKED_READER_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace registry {

enum class ByteOrder { kLittle, kBig };

class CheckedReader {
 public:
  explicit CheckedReader(std::span<const uint8_t> bytes, size_t position = 0)
      : bytes_(bytes), position_(position) {}

  size_t position() const { return position_; }
  size_t remaining() const { return position_ <= bytes_.size() ? bytes_.size() - position_ : 0; }

  // Moves to `position`; fails when it lies past the end.
  bool Seek(size_t position) {
    if (position > bytes_.size()) return false;
    position_ = position;
    return true;
  }
  bool Skip(size_t count) {
    if (count > remaining()) return false;
    position_ += count;
    return true;
  }
  bool U8(uint8_t* value) {
    if (remaining() < 1) return false;
    *value = bytes_[position_++];
    return true;
  }
  bool U32(uint32_t* value, ByteOrder order) {
    if (remaining() < 4) return false;
    const uint8_t* p = bytes_.data() + position_;
    *value = order == ByteOrder::kLittle
                 ? static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24
                 : static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                       static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
    position_ += 4;
    return true;
  }
  // A view of the next `count` bytes.
  bool Bytes(size_t count, std::span<const uint8_t>* view) {
    if (count > remaining()) return false;
    *view = bytes_.subspan(position_, count);
    position_ += count;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t position_;
};

}  // namespace registry

#endif  // ZAN_AGENT_REGISTRY_CHECKED_READER_H_
