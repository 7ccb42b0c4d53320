// The system-log record header and the local time it carries.
#include "SystemLog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <string_view>

namespace {

TEST(SystemLogHeader, MatchesTheFormatOfTheSystemLogger) {
  struct Case {
    int priority;
    CalendarTime time;
    const char* header;
  } cases[] = {
      {LOG_DAEMON | LOG_INFO, {2026, 11, 6, 0, 7, 5, 9}, "<30>Dec  6 07:05:09 "},
      {LOG_DAEMON | LOG_ERR, {2026, 0, 31, 6, 23, 59, 59}, "<27>Jan 31 23:59:59 "},
      {LOG_DAEMON | LOG_CRIT, {2024, 1, 29, 4, 0, 0, 0}, "<26>Feb 29 00:00:00 "},
      {0, {2026, 8, 10, 4, 12, 30, 1}, "<0>Sep 10 12:30:01 "},
  };
  for (const Case& c : cases) EXPECT_EQ(systemlog::Header(c.priority, c.time), c.header);
}

std::string diverted;
void Keep(std::string_view record) { diverted = record; }

// A record carries its whole text whatever its length, on either side of
// the stack buffer it is put together in, and ends at a NUL in the text.
TEST(SystemLogRecord, CarriesTheWholeTextAtAnyLength) {
  systemlog::DivertRecordsForTest(Keep);
  const std::string tail = "ZANAgent[" + std::to_string(getpid()) + "]: ";
  for (size_t length : {0, 1, 900, 990, 995, 1000, 1005, 1010, 1023, 1024, 5000}) {
    const std::string text(length, 'x');
    systemlog::Write(LOG_DAEMON | LOG_INFO, "ZANAgent", text, true);
    ASSERT_EQ(0u, diverted.find("<30>")) << length;
    ASSERT_EQ(diverted.size() - length - tail.size(), diverted.find(tail + text)) << length;
  }
  systemlog::Write(LOG_DAEMON | LOG_INFO, "ZANAgent", std::string_view("cut\0here", 8), false);
  EXPECT_EQ(tail + "cut", diverted.substr(diverted.size() - tail.size() - 3));
  systemlog::DivertRecordsForTest(nullptr);
}

// Every minute of a span, in several zones, the reckoned local time equals
// what the C library says, both on the call that asks it and on the next
// ones that reuse the answer: across changes of daylight saving time, in
// zones whose offsets are not whole hours, and over month and leap-year
// ends.
TEST(SystemLogLocalTime, EqualsTheLibrarysAnswerAcrossOffsetChanges) {
  struct Case {
    const char* zone;
    std::time_t start;  // UTC
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846800 - 3600},  // 2024-03-31 01:00 UTC, spring
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1729990800 - 3600},  // 2024-10-27 01:00 UTC, autumn
      {"NST3:30NDT,M3.2.0,M11.1.0", 1710048600 - 3600},   // -03:30, spring
      {"NPT-5:45", 1709143200},     // +05:45, from 2024-02-28 23:45 local into the leap day
      {"UTC0", 1735689600 - 3600},  // new year 2025
      {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", 1712415600 - 3600},  // half-hour change
  };
  const char* saved = getenv("TZ");
  const std::string saved_zone = saved != nullptr ? saved : "";
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    for (std::time_t t = c.start; t < c.start + 3 * 3600; t += 60) {
      for (int repeat = 0; repeat < 2; ++repeat) {
        const std::time_t shifted = t + repeat * 7;
        const CalendarTime got = systemlog::LocalTimeForTest(shifted);
        std::tm expected{};
        localtime_r(&shifted, &expected);
        ASSERT_TRUE(got.month == expected.tm_mon && got.day == expected.tm_mday &&
                    got.hour == expected.tm_hour && got.minute == expected.tm_min &&
                    got.second == expected.tm_sec)
            << c.zone << " at " << shifted;
      }
    }
  }
  if (saved != nullptr) {
    setenv("TZ", saved_zone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
