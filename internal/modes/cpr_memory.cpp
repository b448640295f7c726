#include "internal/modes/cpr_memory.h"

#include <utility>

namespace corvane::modes {
namespace {

// Fibonacci hashing: the product's high bits mix every bit of the address.
size_t home(uint32_t icao) { return static_cast<size_t>((uint64_t{icao} * 0x9E3779B97F4A7C15ULL) >> 32); }

}  // namespace

size_t CprMemory::find(uint32_t icao) const {
  const size_t mask = keys_.size() - 1;
  for (size_t i = home(icao) & mask;; i = (i + 1) & mask) {
    const uint32_t key = keys_[i];
    if (key == icao || key == kFree) return i;
  }
}

CprPair& CprMemory::Pair(uint32_t icao, bool surface) {
  size_t i = find(icao);
  if (keys_[i] == kFree) {
    if (2 * (size_ + 1) > keys_.size()) {
      grow();
      i = find(icao);
    }
    keys_[i] = icao;
    ++size_;
  }
  Pairs& p = pairs_[i];
  return surface ? p.surface : p.airborne;
}

void CprMemory::grow() {
  const size_t capacity = 2 * keys_.size();
  const std::vector<uint32_t> keys = std::exchange(keys_, std::vector<uint32_t>(capacity, kFree));
  const std::vector<Pairs> pairs = std::exchange(pairs_, std::vector<Pairs>(capacity));
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == kFree) continue;
    const size_t at = find(keys[i]);
    keys_[at] = keys[i];
    pairs_[at] = pairs[i];
  }
}

}  // namespace corvane::modes
