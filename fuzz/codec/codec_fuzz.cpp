// Fuzz target: the message codec's reader over a stream of messages. A
// message is read whole or refused with a runtime_error, never past the
// input; an incomplete one leaves the position at its start; and a message
// that was read, written again with its own version and size format, gives
// back exactly the bytes it was read from. The framing that the arbiter
// follows byte by byte agrees with the reader on each message: the same
// error, the same length, or not whole yet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "MessageFrame.h"
#include "utlPBCCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes, std::ios::binary);
  std::vector<std::string> items;
  for (;;) {
    const auto start = static_cast<size_t>(in.tellg());
    MessageFrame frame(8, 1 << 16);
    std::string frame_error;
    try {
      frame.Take(bytes.data() + start, size - start);
    } catch (const std::runtime_error& e) {
      frame_error = e.what();
    }
    try {
      read_message(in, items, 8, 1 << 16);
    } catch (const std::runtime_error& e) {
      if (frame_error != e.what()) std::abort();
      return 0;
    }
    if (!frame_error.empty()) std::abort();
    const auto end = in.tellg();
    if (end < 0) std::abort();
    const auto stop = static_cast<size_t>(end);
    if (stop > size || stop < start) std::abort();
    if (stop == start) {
      if (!items.empty()) std::abort();  // incomplete: nothing may be handed out
      if (frame.Complete() || frame.Length() != size - start) std::abort();
      return 0;
    }
    if (!frame.Complete() || frame.Length() != stop - start) std::abort();
    const std::string encoded = encode_message(items, static_cast<unsigned char>(bytes[start]),
                                               static_cast<unsigned char>(bytes[start + 1]));
    if (encoded != bytes.substr(start, stop - start)) std::abort();
    if (stop == size) return 0;
  }
}
