// Telling encrypted bytes from plain ones by their byte counts alone: a
// unit that is encrypted, or decrypted with a key it was not encrypted
// with, has the byte counts of random data; database blocks and journal
// records do not.
#pragma once

#include <cstddef>
#include <cstdint>

// Units judged are at least this long, so that each byte value is expected
// 8 times or more.
inline constexpr uint32_t kMinRandomUnit = 2048;

// Whether the `len` bytes at `p` (len at least kMinRandomUnit) have the
// byte counts of random data: their chi-square statistic over the 256 byte
// values lies where that of random data stays but for odds below one in a
// billion.
bool looks_random(const unsigned char* p, size_t len);
