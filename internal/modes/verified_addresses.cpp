#include "internal/modes/verified_addresses.h"

#include <algorithm>

namespace corvane::modes {

void VerifiedAddresses::Confirm(uint32_t icao, TimePoint at) {
  auto [it, fresh] = seen_.try_emplace(icao, at);
  if (!fresh) {
    // Frames of one receiver arrive in order; a replayed older one must not
    // shorten the address's time.
    it->second = std::max(it->second, at);
    return;
  }
  if (seen_.size() >= prune_at_) prune(at);
}

bool VerifiedAddresses::Verified(uint32_t icao, TimePoint at) const {
  const auto it = seen_.find(icao);
  return it != seen_.end() && at - it->second <= kWindow;
}

void VerifiedAddresses::prune(TimePoint at) {
  std::erase_if(seen_, [&](const auto& entry) { return at - entry.second > kWindow; });
  // Amortised: the next sweep waits until the table has doubled again.
  prune_at_ = std::max<size_t>(1024, 2 * seen_.size());
}

}  // namespace corvane::modes
