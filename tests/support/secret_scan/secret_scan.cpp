/*
 * Searches the process's own readable and writable memory for byte strings given in masked form,
 * and turns a find into a distinct exit status. The needles are decoded from hexadecimal but stay
 * masked, the mapping list is read as text, and each accepted mapping is compared with each needle
 * at every offset. The encoder at the end is the counterpart of the parser, so the mask, digit
 * order and comma separator must change in both together.
 */
#include "secret_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The masked secrets, as given.
std::vector<std::vector<unsigned char>> parse_needles(const char* value) {
  // Begins with one empty needle for the first bytes to go into. Empty entries keep their place,
  // so the reported index matches the position in the list: "e4,,e5" gives three needles, the
  // second empty.
  std::vector<std::vector<unsigned char>> needles(1);
  for (const char* p = value; *p;) {
    if (*p == ',') {
      needles.emplace_back();
      ++p;
      continue;
    }
    const int hi = hex_digit(p[0]), lo = p[1] ? hex_digit(p[1]) : -1;
    // A character that is not hexadecimal, or a lone last digit, ends the parsing; what was read
    // before it is kept.
    if (hi < 0 || lo < 0) break;
    needles.back().push_back(static_cast<unsigned char>(hi << 4 | lo));
    p += 2;
  }
  return needles;
}

// True when the bytes at `p` unmasked equal the masked needle; the secret
// itself is never formed in memory.
bool matches(const unsigned char* p, const std::vector<unsigned char>& masked) {
  for (size_t i = 0; i < masked.size(); ++i) {
    // For example, 0x41 in memory becomes 0xE4 and is compared with a needle byte 0xE4.
    if ((p[i] ^ kSecretScanMask) != masked[i]) return false;
  }
  return true;
}

// Returns empty text when the list cannot be opened; the scan then has no mappings to visit.
std::string read_maps() {
  std::string text;
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

}  // namespace

int secret_scan_at_exit(int status) {
  const char* value = std::getenv("ZAN_SECRET_SCAN");
  if (value == nullptr) return status;
  const auto needles = parse_needles(value);
  const std::string maps = read_maps();
  int found = 0;
  size_t line_start = 0;
  while (line_start < maps.size()) {
    size_t line_end = maps.find('\n', line_start);
    if (line_end == std::string::npos) line_end = maps.size();
    const std::string line = maps.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    uintptr_t from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &from, &to, perms) != 3)
      continue;
    // Reading a mapping without read permission would crash the process, and constant data is
    // outside the search.
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos) {
      continue;
    }
    const unsigned char* base = reinterpret_cast<const unsigned char*>(from);
    const size_t size = to - from;
    for (size_t n = 0; n < needles.size(); ++n) {
      const auto& needle = needles[n];
      // An empty needle would match at every offset.
      if (needle.empty() || needle.size() > size) continue;
      for (size_t i = 0; i + needle.size() <= size; ++i) {
        if (matches(base + i, needle)) {
          std::fprintf(stderr, "secret %zu found at %p in %s\n", n, base + i, line.c_str());
          ++found;
        }
      }
    }
  }
  return found ? 99 : status;
}

std::string secret_scan_value(const std::string* secrets, size_t count) {
  static const char* digits = "0123456789abcdef";
  std::string value;
  for (size_t s = 0; s < count; ++s) {
    if (s) value += ',';
    for (unsigned char c : secrets[s]) {
      const unsigned char m = c ^ kSecretScanMask;
      // High digit first, as parse_needles expects.
      value += digits[m >> 4];
      value += digits[m & 15];
    }
  }
  return value;
}
