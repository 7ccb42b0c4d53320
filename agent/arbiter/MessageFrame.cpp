/*
 * Steps through a message byte by byte: version, field width w, item count, then a length and data
 * for each item, with count and lengths w bytes wide. Take acts on the current step, FieldByte
 * assembles the numbers and NextItem decides whether another item follows. After the last item
 * Take accepts nothing more until Reset.
 */
#include "MessageFrame.h"

#include <stdexcept>

void MessageFrame::Reset() { *this = MessageFrame(max_sizeformat_, max_total_); }

// The lowest byte comes first: with width 2, the bytes 0x34 0x12 give 0x1234. NextItem has to
// clear the field before the next number starts.
bool MessageFrame::FieldByte(unsigned char byte) {
  field_ |= static_cast<uint64_t>(byte) << (8 * field_bytes_);
  return ++field_bytes_ == width_;
}

void MessageFrame::NextItem() {
  field_ = 0;
  field_bytes_ = 0;
  if (items_left_ == 0) {
    step_ = Step::kDone;
    return;
  }
  --items_left_;
  step_ = Step::kItemLength;
}

size_t MessageFrame::Take(const char* data, size_t size) {
  size_t used = 0;
  // The second condition lets an empty item finish when the input is used up; otherwise a message
  // ending in one would not be complete until another byte came.
  while (used < size || (step_ == Step::kItemData && data_left_ == 0)) {
    switch (step_) {
      case Step::kDone:
        length_ += used;
        return used;
      case Step::kVersion:
        if (static_cast<unsigned char>(data[used++]) != 1) {
          throw std::runtime_error("Unrecognized protocol version.");
        }
        step_ = Step::kWidth;
        break;
      case Step::kWidth:
        width_ = static_cast<unsigned char>(data[used++]);
        // A width above 8 could not be assembled into 64 bits whatever the
        // caller allows.
        if (width_ > max_sizeformat_ || width_ > 8) {
          throw std::runtime_error("Sizeformat is too large.");
        }
        step_ = Step::kCount;
        if (width_ == 0) NextItem();  // no count bytes: no items
        break;
      case Step::kCount:
        if (FieldByte(static_cast<unsigned char>(data[used++]))) {
          items_left_ = field_;
          NextItem();
        }
        break;
      case Step::kItemLength:
        if (FieldByte(static_cast<unsigned char>(data[used++]))) {
          // Checked before any data arrives: the declared length decides.
          if (field_ > max_total_ || width_ + field_ > max_total_ - total_) {
            throw std::runtime_error("Message too big.");
          }
          // The length bytes count towards the limit too: with width 2 and a limit of 4096, a
          // single item may hold 4094 bytes.
          total_ += width_ + field_;
          data_left_ = field_;
          step_ = Step::kItemData;
        }
        break;
      case Step::kItemData: {
        const size_t skip =
            data_left_ < size - used ? static_cast<size_t>(data_left_) : size - used;
        used += skip;
        data_left_ -= skip;
        if (data_left_ == 0) NextItem();
        break;
      }
    }
  }
  length_ += used;
  return used;
}
