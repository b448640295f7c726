// VerifiedAddresses: the addresses heard lately in frames whose parity can be
// checked (DF11 with interrogator code 0, DF17, DF18). Replies that overlay
// the address on the parity (DF0/4/5/16/20/21) yield an address from any bits
// at all, noise included; one is trusted only when this table holds it.
//
// Pure bookkeeping: no clock of its own, no lock (its owner guards it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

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
  size_t size() const { return seen_.size(); }

 private:
  // Drops every address older than the window.
  void prune(TimePoint at);

  std::unordered_map<uint32_t, TimePoint> seen_;
  size_t prune_at_ = 1024;  // size at which old entries are next dropped
};

}  // namespace corvane::modes
