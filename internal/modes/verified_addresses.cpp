#include "internal/modes/verified_addresses.h"

#include <algorithm>

#include "internal/common/address_hash.h"

namespace corvane::modes {

size_t VerifiedAddresses::find(uint32_t icao) const {
  // At most half the slots are taken, so a free one ends every probe.
  const size_t mask = slots_.size() - 1;
  for (size_t i = common::AddressHash(icao) & mask;; i = (i + 1) & mask) {
    const uint32_t key = slots_[i].icao;
    if (key == icao || key == kFree) return i;
  }
}

template <typename Keep>
void VerifiedAddresses::rebuild(size_t capacity, Keep keep) {
  std::vector<Slot> old(capacity);
  old.swap(slots_);
  size_ = 0;
  for (const Slot& s : old) {
    if (s.icao == kFree || !keep(s)) continue;
    slots_[find(s.icao)] = s;
    ++size_;
  }
}

void VerifiedAddresses::Confirm(uint32_t icao, TimePoint at) {
  Slot& slot = slots_[find(icao)];
  if (slot.icao == icao) {
    // Frames of one receiver arrive in order; a replayed older one must not
    // shorten the address's time.
    slot.at = std::max(slot.at, at);
    return;
  }
  slot = {icao, at};
  ++size_;
  if (size_ >= prune_at_) prune(at);
  if (2 * size_ >= slots_.size()) rebuild(2 * slots_.size(), [](const Slot&) { return true; });
}

bool VerifiedAddresses::Verified(uint32_t icao, TimePoint at) const {
  const Slot& slot = slots_[find(icao)];
  return slot.icao == icao && at - slot.at <= kWindow;
}

void VerifiedAddresses::prune(TimePoint at) {
  rebuild(slots_.size(), [&](const Slot& s) { return at - s.at <= kWindow; });
  // Amortised: the next sweep waits until the table has doubled again.
  prune_at_ = std::max<size_t>(1024, 2 * size_);
}

}  // namespace corvane::modes
