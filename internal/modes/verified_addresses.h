// VerifiedAddresses: the addresses heard lately in frames whose parity can be
// checked (DF11 with interrogator code 0, DF17, DF18). Replies that overlay
// the address on the parity (DF0/4/5/16/20/21) yield an address from any bits
// at all, noise included; one is trusted only when this table holds it.
//
// Pure bookkeeping: no clock of its own, no lock (its owner guards it). A flat
// table with linear probing: a lookup, done for most frames of a busy feed,
// is one probe into one array instead of a chase through a node list.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::modes {

class VerifiedAddresses {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // How long one checked frame vouches for its address.
  static constexpr std::chrono::seconds kWindow{60};

  // `icao` was heard at `at` in a frame with a correct parity.
  void Confirm(uint32_t icao, TimePoint at);
  // Whether `icao` was confirmed within kWindow before `at`.
  bool Verified(uint32_t icao, TimePoint at) const;
  size_t size() const { return size_; }

 private:
  // Addresses have 24 bits: this one marks a free slot.
  static constexpr uint32_t kFree = 0xFFFFFFFF;
  static constexpr size_t kInitialSlots = 64;
  struct Slot {
    uint32_t icao = kFree;
    TimePoint at;
  };

  // The slot holding `icao`, or the free one where it would go.
  size_t find(uint32_t icao) const;
  // Rebuilds the table with `capacity` slots (a power of two, more than
  // twice the entries kept), keeping those for which `keep(slot)` holds.
  template <typename Keep>
  void rebuild(size_t capacity, Keep keep);
  // Drops every address older than the window.
  void prune(TimePoint at);

  std::vector<Slot> slots_ = std::vector<Slot>(kInitialSlots);
  size_t size_ = 0;
  size_t prune_at_ = 1024;  // size at which old entries are next dropped
};

}  // namespace corvane::modes
