// Writes integer fields into the files the tests build, in either byte
// order, independently of the programs' own field code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace blockseal_test {

// Stores the low `width` bytes of `v` at `offset` of `*s`, least significant
// byte first when `little`.
inline void Put(std::string* s, size_t offset, uint32_t v, int width, bool little) {
  for (int i = 0; i < width; ++i) {
    int shift = little ? 8 * i : 8 * (width - 1 - i);
    (*s)[offset + i] = static_cast<char>((v >> shift) & 0xFF);
  }
}

}  // namespace blockseal_test
