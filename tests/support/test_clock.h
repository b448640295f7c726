// A settable clock and fixed reference times for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "internal/common/time.h"

namespace corvane::common::testing {

// A clock that stands still until the test moves it (from now, unless told).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::Now()) : now_(start) {}
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

// 2024-05-01T12:00:00Z on the wall clock, far from zero on the steady one.
inline Time T0() {
  Time t;
  t.wall = WallClock::time_point(std::chrono::seconds(1714564800));
  t.steady = SteadyClock::time_point(std::chrono::hours(1000));
  return t;
}

// T0 moved by `seconds` (millisecond steps are exact).
inline Time At(double seconds) {
  return T0().Add(std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9 + (seconds >= 0 ? 0.5 : -0.5))));
}

}  // namespace corvane::common::testing
