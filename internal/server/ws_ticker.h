// Ticker: a wake-up once a period on the steady clock. Ticks lie on a fixed
// grid from the start. A tick that falls due while the caller is busy waits
// and is taken at once; the ones after it are lost, so a slow caller
// stretches the interval instead of getting a burst.
//
//   Ticker ticker(std::chrono::seconds(1));
//   while (ticker.Wait(stop)) Work();
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace corvane::server {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick comes one period after `start`.
  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now());

  // Waits for the next tick; false once `stop` is triggered.
  bool Wait(std::stop_token stop);

  // When the tick after one taken at `taken` falls due: the first grid point
  // after `taken`.
  static Clock::time_point NextAfter(Clock::time_point start, Clock::duration period, Clock::time_point taken);

 private:
  const Clock::time_point start_;
  const Clock::duration period_;
  Clock::time_point due_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace corvane::server
