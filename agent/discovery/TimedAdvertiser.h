// The advertiser process's work: announces the local instances at once and
// renews every announcement at a fixed interval (advertiser.refresh_ms).
//
// The loop runs until something fails (the plug-in cannot be loaded or
// misses a function, the instance database cannot be built: the exception
// leaves the constructor) or until the agent that started it has ended:
// the advertiser then withdraws its announcements and the constructor
// returns.
#ifndef ZAN_AGENT_DISCOVERY_TIMEDADVERTISER_H_
#define ZAN_AGENT_DISCOVERY_TIMEDADVERTISER_H_

#include <memory>
#include <string>

#include "Configurable.h"

// Interval when advertiser.refresh_ms is absent or out of range.
inline constexpr int kDefaultRefreshMs = 10000;
// Shortest interval that is taken as configured.
inline constexpr int kMinimumRefreshMs = 500;
// Longest interval that is taken as configured: its microseconds still fit
// an unsigned 32-bit count (about 71 minutes).
inline constexpr int kMaximumRefreshMs = 4294967;

// The refresh interval for the configured text: its leading decimal digits
// (after an optional sign) when they give a value from kMinimumRefreshMs to
// kMaximumRefreshMs, kDefaultRefreshMs for anything else (empty, no digits,
// negative, too short, too long).
int RefreshIntervalMs(const std::string& configured);

class TimedAdvertiserImplementation : public Configurable {
 public:
  // Runs the refresh loop. `lifeline` is the advertiser's end of a
  // connection whose other end only the agent holds: when it reads as ended
  // (or a termination signal arrives), the announcements are withdrawn and
  // the constructor returns. With -1 the loop runs until it fails.
  explicit TimedAdvertiserImplementation(int lifeline);
};

class TimedAdvertiser {
 public:
  explicit TimedAdvertiser(int lifeline = -1);
  ~TimedAdvertiser();

 private:
  std::unique_ptr<TimedAdvertiserImplementation> implementation_;
};

#endif  // ZAN_AGENT_DISCOVERY_TIMEDADVERTISER_H_
