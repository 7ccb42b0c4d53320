#include "calendar.h"

#include <sys/syscall.h>
#include <unistd.h>

std::time_t WallClockSeconds() {
  timespec now{};
  if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) != 0) return std::time(nullptr);
  return now.tv_sec;
}

CalendarTime CalendarFromEpoch(std::time_t seconds) {
  std::time_t days = seconds / 86400;
  std::time_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days to year, month and day on 400-year eras that start on 1 March, so
  // that the leap day ends a year.
  const std::time_t z = days + 719468;  // days since 0000-03-01
  const std::time_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::time_t day_of_era = z - era * 146097;
  const std::time_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::time_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::time_t shifted_month = (5 * day_of_year + 2) / 153;  // March is 0
  CalendarTime t{};
  t.day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  t.month = static_cast<int>(shifted_month < 10 ? shifted_month + 2 : shifted_month - 10);
  t.year = static_cast<long>(year_of_era + era * 400 + (t.month <= 1 ? 1 : 0));
  // 1970-01-01 was a Thursday.
  t.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}
