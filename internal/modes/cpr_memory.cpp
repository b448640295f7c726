#include "internal/modes/cpr_memory.h"

#include <algorithm>
#include <utility>

#include "internal/common/address_hash.h"

namespace corvane::modes {

size_t CprMemory::find(uint32_t icao) const {
  const size_t mask = keys_.size() - 1;
  for (size_t i = common::AddressHash(icao) & mask;; i = (i + 1) & mask) {
    const uint32_t key = keys_[i];
    if (key == icao || key == kFree) return i;
  }
}

CprPair& CprMemory::Pair(uint32_t icao, bool surface, TimePoint now) {
  size_t i = find(icao);
  if (keys_[i] == kFree) {
    if (size_ + 1 >= forget_at_) {
      forget(now);
      i = find(icao);
    }
    if (2 * (size_ + 1) > keys_.size()) {
      rebuild(2 * keys_.size(), [](const Pairs&) { return true; });
      i = find(icao);
    }
    keys_[i] = icao;
    ++size_;
  }
  Pairs& p = pairs_[i];
  return surface ? p.surface : p.airborne;
}

template <typename Keep>
void CprMemory::rebuild(size_t capacity, Keep keep) {
  const std::vector<uint32_t> keys = std::exchange(keys_, std::vector<uint32_t>(capacity, kFree));
  const std::vector<Pairs> pairs = std::exchange(pairs_, std::vector<Pairs>(capacity));
  size_ = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == kFree || !keep(pairs[i])) continue;
    const size_t at = find(keys[i]);
    keys_[at] = keys[i];
    pairs_[at] = pairs[i];
    ++size_;
  }
}

void CprMemory::forget(TimePoint now) {
  auto heard = [&](const Pairs& p) {
    for (const CprPair* pair : {&p.airborne, &p.surface}) {
      for (const CprFrame& f : pair->frame) {
        if (f.valid && now - f.time.steady < kForget) return true;
      }
    }
    return false;
  };
  size_t kept = 0;
  for (size_t i = 0; i < keys_.size(); ++i) kept += keys_[i] != kFree && heard(pairs_[i]);
  // Small enough again to be at most a quarter full, as after a busy day.
  size_t capacity = kInitialSlots;
  while (capacity < 4 * (kept + 1)) capacity *= 2;
  rebuild(std::min(capacity, keys_.size()), heard);
  // Amortised: the next sweep waits until the table has doubled again.
  forget_at_ = std::max<size_t>(1024, 2 * size_);
}

}  // namespace corvane::modes
