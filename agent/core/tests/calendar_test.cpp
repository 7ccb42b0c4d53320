// Calendar fields worked out without the C library, against gmtime_r.
#include "calendar.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

void ExpectLikeGmtime(std::time_t t) {
  std::tm expected{};
  ASSERT_NE(gmtime_r(&t, &expected), nullptr);
  const CalendarTime got = CalendarFromEpoch(t);
  EXPECT_EQ(got.year, expected.tm_year + 1900L) << t;
  EXPECT_EQ(got.month, expected.tm_mon) << t;
  EXPECT_EQ(got.day, expected.tm_mday) << t;
  EXPECT_EQ(got.weekday, expected.tm_wday) << t;
  EXPECT_EQ(got.hour, expected.tm_hour) << t;
  EXPECT_EQ(got.minute, expected.tm_min) << t;
  EXPECT_EQ(got.second, expected.tm_sec) << t;
}

TEST(Calendar, AgreesWithTheCLibrary) {
  // Edges: the epoch and the second before it, leap days (2000 is a leap
  // year, 1900 and 2100 are not), year ends, 32-bit overflow, far dates.
  for (std::time_t t : {0L, -1L, 951782399L, 951782400L, 951868799L, -2203891200L, 4107542400L,
                        4102444799L, 2147483647L, 2147483648L, 253402300799L, -62135596800L}) {
    ExpectLikeGmtime(t);
  }
  // Every 7 hours and 13 seconds from 1890 to 2210, so that each weekday,
  // hour and month end comes round.
  for (std::time_t t = -2524521600L; t < 7605000000L; t += 7 * 3600 + 13) {
    const CalendarTime got = CalendarFromEpoch(t);
    std::tm expected{};
    gmtime_r(&t, &expected);
    ASSERT_TRUE(got.year == expected.tm_year + 1900L && got.month == expected.tm_mon &&
                got.day == expected.tm_mday && got.weekday == expected.tm_wday &&
                got.hour == expected.tm_hour && got.minute == expected.tm_min &&
                got.second == expected.tm_sec)
        << t;
  }
}

}  // namespace
