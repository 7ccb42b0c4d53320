/*
 * Runs the announce-and-wait loop inside a constructor, so creating a TimedAdvertiser blocks until
 * the loop ends. Each pass refreshes through one local Advertiser, whose destructor attempts the
 * withdrawal on both return and exception. The wait between passes doubles as the stop check,
 * watching the lifeline and the termination flag.
 */
#include "TimedAdvertiser.h"

#include <poll.h>

#include <cctype>
#include <cerrno>
#include <chrono>

#include "Advertiser.h"
#include "Daemon.h"

namespace {

// Waits `interval_ms` milliseconds. False when the agent has ended (the
// lifeline reads as ended) or a termination signal arrived.
bool WaitForNextRefresh(int lifeline, int interval_ms) {
  using Clock = std::chrono::steady_clock;
  // A fixed deadline lets an interrupted wait resume with only the rest: a signal 4000 ms into a
  // 10000 ms wait leaves 6000.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(interval_ms);
  for (;;) {
    if (Daemon::IsTerminating()) return false;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return true;
    pollfd watched = {lifeline, POLLIN, 0};
    // With no lifeline, poll only sleeps (a negative descriptor is ignored).
    int ready = poll(&watched, 1, static_cast<int>(left));
    if (ready > 0) return false;  // nobody writes: readable means ended
    // EINTR goes round again to recheck the termination flag; another poll failure counts as the
    // interval having elapsed.
    if (ready < 0 && errno != EINTR) return true;
  }
}

}  // namespace

int RefreshIntervalMs(const std::string& configured) {
  size_t i = 0;
  bool negative = false;
  if (i < configured.size() && (configured[i] == '-' || configured[i] == '+')) {
    negative = configured[i] == '-';
    ++i;
  }
  long long value = 0;
  bool digits = false;
  for (; i < configured.size() && std::isdigit(static_cast<unsigned char>(configured[i])); ++i) {
    digits = true;
    value = value * 10 + (configured[i] - '0');
    // Returning here keeps value from overflowing on long digit strings; 4294968 already gives the
    // default.
    if (value > kMaximumRefreshMs) return kDefaultRefreshMs;
  }
  if (!digits || negative || value < kMinimumRefreshMs) return kDefaultRefreshMs;
  return static_cast<int>(value);
}

TimedAdvertiserImplementation::TimedAdvertiserImplementation(int lifeline) {
  Advertiser advertiser;
  const int interval_ms = RefreshIntervalMs(GetParameter("advertiser.refresh_ms", ""));
  do {
    advertiser.Refresh();
  } while (WaitForNextRefresh(lifeline, interval_ms));
}

TimedAdvertiser::TimedAdvertiser(int lifeline)
    : implementation_(std::make_unique<TimedAdvertiserImplementation>(lifeline)) {}

TimedAdvertiser::~TimedAdvertiser() = default;
