// Time: one reading of both clocks. The wall clock is what JSON and the console
// show; the steady clock measures every age, window and span, so a clock step
// (NTP, DST) never ages an aircraft out or stretches a window.
#pragma once

#include <chrono>
#include <string>

namespace corvane::common {

using WallClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

struct Time {
  WallClock::time_point wall{};
  SteadyClock::time_point steady{};

  static Time Now() { return Time{WallClock::now(), SteadyClock::now()}; }
  // The zero time: never set.
  bool IsZero() const { return wall.time_since_epoch().count() == 0 && steady.time_since_epoch().count() == 0; }
  // Steady-clock span from `earlier` to this reading.
  Duration Since(const Time& earlier) const { return steady - earlier.steady; }
  // Both readings moved by d.
  Time Add(Duration d) const { return Time{wall + std::chrono::duration_cast<WallClock::duration>(d), steady + d}; }
  friend bool operator==(const Time&, const Time&) = default;
};

// The source of "now" for code whose behaviour depends on it; tests replace it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // The process-wide real clock.
  static const Clock& Real();
};

// Local wall time as "15:04:05" and "15:04:05.000".
std::string FormatLocalHMS(WallClock::time_point t);
std::string FormatLocalHMSMillis(WallClock::time_point t);

// Compact duration text: 0s, 42s, 1m5s, 1h0m0s, 26h3m4s (rounded to whole
// seconds, an exact half second up).
std::string FormatCompactDuration(Duration d);

}  // namespace corvane::common
