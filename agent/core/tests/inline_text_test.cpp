// Text kept in an inline buffer until it outgrows it: the same text, and a
// NUL after it, whichever side of the boundary the edits fall on.
#include "inline_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(InlineText, KeepsTheTextAcrossTheBuffersEnd) {
  // A buffer of 8 holds 7 characters and the NUL.
  for (size_t first = 0; first <= 10; ++first) {
    for (size_t second = 0; second <= 10; ++second) {
      InlineText<8> text;
      const std::string a(first, 'a'), b(second, 'b');
      text.append(a) += b;
      text += 'c';
      std::string expected = a + b + 'c';
      ASSERT_EQ(expected, std::string_view(text)) << first << "+" << second;
      text.pop_back();
      expected.pop_back();
      ASSERT_EQ(expected, std::string_view(text)) << first << "+" << second;
      ASSERT_EQ('\0', text.c_str()[text.size()]);
      text.assign("xyz").append(b);
      ASSERT_EQ("xyz" + b, std::string_view(text));
      ASSERT_EQ('\0', text.c_str()[text.size()]);
    }
  }
}

}  // namespace
