// Helpers shared by the merger's tests: a settable clock and record builders.
#pragma once

// Cases name only the fields they set, with designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <mutex>
#include <chrono>

#include "internal/common/time.h"
#include "internal/modes/aircraft.h"

namespace corvane::merger::testing {

// A clock that stands still until the test moves it.
class FakeClock final : public common::Clock {
 public:
  explicit FakeClock(common::Time start) : now_(start) {}
  common::Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(common::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  common::Time now_;
};

// A fixed, non-zero reference time: 2024-05-01T12:00:00Z on the wall clock.
inline common::Time T0() {
  common::Time t;
  t.wall = common::WallClock::time_point(std::chrono::seconds(1714564800));
  t.steady = common::SteadyClock::time_point(std::chrono::hours(1000));
  return t;
}

// T0 moved by `seconds` (millisecond steps are exact).
inline common::Time At(double seconds) {
  return T0().Add(std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9 + (seconds >= 0 ? 0.5 : -0.5))));
}

}  // namespace corvane::merger::testing
