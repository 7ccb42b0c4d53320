// Follows the framing of one codec message as its bytes arrive, so that a
// reader that receives a message in many small pieces can tell when it is
// whole without decoding it again from the start each time. Item data is
// skipped, not kept: the caller decodes the whole message once, with
// read_message, when Complete() says it is there.
//
// The limits and their errors are the codec reader's (same texts, raised
// at the same byte): a version other than 1 ("Unrecognized protocol
// version."), a size format above `max_sizeformat` or 8 ("Sizeformat is
// too large."), items totalling more than `max_total` ("Message too big.").
#ifndef ZAN_AGENT_MESSAGEFRAME_H_
#define ZAN_AGENT_MESSAGEFRAME_H_

#include <cstddef>
#include <cstdint>

class MessageFrame {
 public:
  MessageFrame(uint64_t max_sizeformat, uint64_t max_total)
      : max_sizeformat_(max_sizeformat), max_total_(max_total) {}

  // Takes the bytes of `data` that belong to the current message, at most
  // `size`, and returns how many it took (fewer than `size` only once the
  // message is complete). Throws std::runtime_error for a malformed
  // message; the frame must not be used after that.
  size_t Take(const char* data, size_t size);

  // True once every byte of the message has been taken.
  bool Complete() const { return step_ == Step::kDone; }

  // Bytes of the message taken so far (its whole length once complete).
  uint64_t Length() const { return length_; }

  // Starts over for the next message.
  void Reset();

 private:
  enum class Step { kVersion, kWidth, kCount, kItemLength, kItemData, kDone };

  // Adds one byte to the little-endian field being assembled; true once the
  // field has all its w bytes.
  bool FieldByte(unsigned char byte);
  // The step after an item's end, or after the count for the first item.
  void NextItem();

  uint64_t max_sizeformat_;
  uint64_t max_total_;
  Step step_ = Step::kVersion;
  uint64_t width_ = 0;
  uint64_t field_ = 0;
  uint64_t field_bytes_ = 0;
  uint64_t items_left_ = 0;
  uint64_t data_left_ = 0;
  uint64_t total_ = 0;
  uint64_t length_ = 0;
};

#endif  // ZAN_AGENT_MESSAGEFRAME_H_
