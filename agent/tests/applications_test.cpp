// The helpers beside the list of the agent's applications.
#include "Applications.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UpperCase, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(upper_case("abc-1"), "ABC-1");
  EXPECT_EQ(upper_case(std::string("z\xe4\0a", 4)), std::string("Z\xe4\0A", 4));
}

}  // namespace
