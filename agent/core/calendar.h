// Calendar fields of a moment, worked out without the C library's time-zone
// code: that code takes a lock and updates its own state on every call,
// which in a freshly forked connection process means copying a page.
#ifndef ZAN_AGENT_CALENDAR_H_
#define ZAN_AGENT_CALENDAR_H_

#include <ctime>

struct CalendarTime {
  long year;    // e.g. 2026
  int month;    // 0 (January) to 11
  int day;      // 1 to 31
  int weekday;  // 0 (Sunday) to 6
  int hour;
  int minute;
  int second;
};

// The fields of `seconds` after the epoch, read on a clock that is that
// many seconds ahead of UTC: pass a UTC time for UTC fields, or a UTC time
// plus the local offset for local ones. Proleptic Gregorian calendar, any
// time_t value.
CalendarTime CalendarFromEpoch(std::time_t seconds);

// The time of day in whole seconds since the epoch, asked of the kernel
// itself: the shared clock pages that time() reads through would be two
// more mappings for each connection process to fault in, and this is one
// cheap call.
std::time_t WallClockSeconds();

#endif  // ZAN_AGENT_CALENDAR_H_
