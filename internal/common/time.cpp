/*
 * Supplies the real clock and turns wall times and durations into short text. Both local
 * formatters take their fields from LocalTm, which floors to the second.
 */
#include "internal/common/time.h"

#include <ctime>

#include <fmt/format.h>

namespace corvane::common {
namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
};

std::tm LocalTm(WallClock::time_point t) {
  std::time_t secs = WallClock::to_time_t(t);
  // to_time_t truncates toward zero; keep floor semantics for times before 1970.
  if (WallClock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

const Clock& Clock::Real() {
  // Built once, on the first call, even when threads race to it.
  static const RealClock clock;
  return clock;
}

std::string FormatLocalHMS(WallClock::time_point t) {
  std::tm tm = LocalTm(t);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatLocalHMSMillis(WallClock::time_point t) {
  std::tm tm = LocalTm(t);
  auto since = t.time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
  // A time 1 ms before 1970 leaves -1 here, which becomes 999 to match the floored second.
  if (ms < 0) ms += 1000;
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string FormatCompactDuration(Duration d) {
  using namespace std::chrono;
  // Rounding works on the magnitude, so -2500ms gives "-3s", the mirror of 2500ms.
  bool negative = d.count() < 0;
  auto ns = negative ? -d.count() : d.count();
  // Round half up to whole seconds.
  long long secs = (ns + 500'000'000LL) / 1'000'000'000LL;
  long long h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  // The sign waits for the rounded value: -400ms prints "0s", not "-0s".
  std::string out = negative && secs != 0 ? "-" : "";
  if (h > 0) {
    out += fmt::format("{}h{}m{}s", h, m, s);
  } else if (m > 0) {
    out += fmt::format("{}m{}s", m, s);
  } else {
    out += fmt::format("{}s", s);
  }
  return out;
}

}  // namespace corvane::common
