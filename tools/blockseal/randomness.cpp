/*
 * Judges bytes by a chi-square test on their byte counts: too even a spread fails just as a
 * lopsided one does.
 */
#include "randomness.h"

namespace {

constexpr double kRandomLow = 120.0;
constexpr double kRandomHigh = 420.0;

}  // namespace

bool looks_random(const unsigned char* p, size_t len) {
  uint32_t count[256] = {};
  for (size_t i = 0; i < len; ++i) ++count[p[i]];
  const double expected = static_cast<double>(len) / 256.0;
  double chi = 0;
  for (uint32_t c : count) chi += (c - expected) * (c - expected) / expected;
  return chi >= kRandomLow && chi <= kRandomHigh;
}
