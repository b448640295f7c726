#include "internal/server/ws_ticker.h"

namespace corvane::server {

Ticker::Ticker(Clock::duration period, Clock::time_point start)
    : start_(start), period_(period), due_(start + period) {}

Ticker::Clock::time_point Ticker::NextAfter(Clock::time_point start, Clock::duration period, Clock::time_point taken) {
  if (taken < start) return start + period;
  return start + ((taken - start) / period + 1) * period;
}

bool Ticker::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Nothing notifies cv_: the wait ends at the deadline or on a stop.
  cv_.wait_until(lock, stop, due_, [] { return false; });
  if (stop.stop_requested()) return false;
  due_ = NextAfter(start_, period_, Clock::now());
  return true;
}

}  // namespace corvane::server
