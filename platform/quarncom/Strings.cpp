/*
 * Makes, measures and frees the runtime's counted strings. AllocString returns a pointer kHeader
 * bytes into its malloc block, and Block steps back by the same amount, so COM_SysStringLen and
 * COM_SysFreeString depend on pointers made by AllocString. COM_SysAllocString stops at the first
 * 0 unit, while StringUnits follows the stored count and keeps such units.
 */
#include "Strings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quarncom {
namespace {

constexpr size_t kHeader = sizeof(uint32_t);
// Longest string the runtime makes, in units.
constexpr size_t kMaxUnits = (UINT32_MAX - kHeader) / sizeof(char16_t) - 1;

char* Block(COM_BSTR text) { return reinterpret_cast<char*>(text) - kHeader; }

}  // namespace

COM_BSTR AllocString(const char16_t* units, size_t length) {
  // The limit is 2147483644 units, for which the block takes 4 + 2147483645 * 2 = 4294967294
  // bytes, still within 32 bits.
  if (length > kMaxUnits) return nullptr;
  char* block = static_cast<char*>(std::malloc(kHeader + (length + 1) * sizeof(char16_t)));
  if (block == nullptr) return nullptr;
  uint32_t count = static_cast<uint32_t>(length);
  std::memcpy(block, &count, kHeader);
  COM_BSTR text = reinterpret_cast<COM_BSTR>(block + kHeader);
  // Skipped for an empty string, where `units` may be null, which memcpy does not allow.
  if (length != 0) std::memcpy(text, units, length * sizeof(char16_t));
  text[length] = 0;
  return text;
}

std::u16string StringUnits(COM_BSTR text) {
  return text == nullptr ? std::u16string() : std::u16string(text, COM_SysStringLen(text));
}

}  // namespace quarncom

extern "C" {

COM_BSTR COM_SysAllocString(const char16_t* text) {
  if (text == nullptr) return nullptr;
  size_t length = 0;
  while (text[length] != 0) ++length;
  return quarncom::AllocString(text, length);
}

void COM_SysFreeString(COM_BSTR text) {
  if (text != nullptr) std::free(quarncom::Block(text));
}

uint32_t COM_SysStringLen(COM_BSTR text) {
  if (text == nullptr) return 0;
  uint32_t count;
  std::memcpy(&count, quarncom::Block(text), quarncom::kHeader);
  return count;
}

void COM_TaskMemFree(void* memory) { std::free(memory); }

}  // extern "C"
