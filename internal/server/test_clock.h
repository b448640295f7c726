// A settable clock and a fixed start time for the server's tests.
#pragma once

#include <chrono>
#include <mutex>

#include "internal/common/time.h"

namespace corvane::server::test_support {

class FakeClock final : public common::Clock {
 public:
  explicit FakeClock(common::Time t) : now_(t) {}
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

// 2024-05-01T12:00:00Z on the wall clock, far from zero on the steady one.
inline common::Time T0() {
  common::Time t;
  t.wall = common::WallClock::time_point(std::chrono::seconds(1714564800));
  t.steady = common::SteadyClock::time_point(std::chrono::hours(1000));
  return t;
}

}  // namespace corvane::server::test_support
