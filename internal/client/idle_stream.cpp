/*
 * Polls the socket before each inner read, so that silence ends in a timeout error rather than an
 * endless wait.
 */
#include "internal/client/idle_stream.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace corvane::client {

common::Result<size_t> IdleLimitStream::Read(uint8_t* buf, size_t n) {
  const auto deadline = common::SteadyClock::now() + limit_;
  for (;;) {
    // Measured against a fixed deadline, so signals do not extend the limit, and rounded up: 0.4
    // ms left must not become a poll of 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - common::SteadyClock::now()).count();
    pollfd p{inner_.fd(), POLLIN, 0};
    // A Close on another thread shuts the socket down, which wakes the poll.
    const int k = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
    if (k < 0 && errno == EINTR) continue;
    if (k == 0) {
      return common::Error::New("no data for " + common::FormatCompactDuration(limit_), common::ErrorKind::kTimeout);
    }
    return inner_.Read(buf, n);
  }
}

}  // namespace corvane::client
