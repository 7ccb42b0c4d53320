// Fuzz target: the message codec's reader over a stream of messages. A
// message is read whole or refused with a runtime_error, never past the
// input; an incomplete one leaves the position at its start; and a message
// that was read, written again with its own version and size format, gives
// back exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "utlPBCCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes, std::ios::binary);
  std::vector<std::string> items;
  for (;;) {
    const auto start = static_cast<size_t>(in.tellg());
    try {
      read_message(in, items, 8, 1 << 16);
    } catch (const std::runtime_error&) {
      return 0;
    }
    const auto end = in.tellg();
    if (end < 0) std::abort();
    const auto stop = static_cast<size_t>(end);
    if (stop > size || stop < start) std::abort();
    if (stop == start) {
      if (!items.empty()) std::abort();  // incomplete: nothing may be handed out
      return 0;
    }
    const std::string encoded = encode_message(items, static_cast<unsigned char>(bytes[start]),
                                               static_cast<unsigned char>(bytes[start + 1]));
    if (encoded != bytes.substr(start, stop - start)) std::abort();
    if (stop == size) return 0;
  }
}
