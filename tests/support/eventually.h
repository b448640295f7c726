// The one bounded wait of the tests: poll a condition until it holds.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace corvane::testing {

// Bound of every wait for an event: generous, since a passing test never
// reaches it.
inline constexpr std::chrono::milliseconds kEventBound{30000};

// Polls `pred` until it holds; false when the bound passed first. The pause
// between polls grows from 1 ms to 20 ms, so a quick event is seen at once
// and a slow one costs little.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds bound = kEventBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::chrono::milliseconds pause{1};
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{20});
  }
  return true;
}

}  // namespace corvane::testing
