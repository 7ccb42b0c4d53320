// Runtime strings: a 32-bit unit count, the units, and a terminating 0
// unit, in one block; a COM_BSTR points at the first unit.
#ifndef QUARNCOM_STRINGS_H_
#define QUARNCOM_STRINGS_H_

#include <string>

#include "quarncom/quarncom.h"

namespace quarncom {

// A runtime string of `length` units copied from `units` (which may hold
// 0 units); null when memory runs out or the length is too large.
COM_BSTR AllocString(const char16_t* units, size_t length);
inline COM_BSTR AllocString(const std::u16string& text) {
  return AllocString(text.data(), text.size());
}
// The units of a runtime string (empty for null).
std::u16string StringUnits(COM_BSTR text);

}  // namespace quarncom

#endif  // QUARNCOM_STRINGS_H_
