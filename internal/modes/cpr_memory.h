// CprMemory: per aircraft, the latest even and odd CPR frame of each kind,
// airborne and surface, for the pair decode.
//
// Looked up for every position frame of a busy feed, by then long out of the
// cache: a flat table whose probe reads a dense array of addresses, and whose
// pair of one kind is one cache line, costs two misses where a node map
// costs three or more. No clock and no lock of its own (its owner guards it).
// An aircraft unheard for kForget is forgotten, so a receiver that runs for
// months does not keep every aircraft it ever heard.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/modes/cpr.h"

namespace corvane::modes {

// One stored CPR frame: its 17-bit latitude and longitude and when it came.
struct CprFrame {
  uint32_t lat = 0;
  uint32_t lon = 0;
  CprFrameTime time;
  bool valid = false;

  // The fractions (0 up to 1) the decode works with.
  double LatFraction() const { return lat / 131072.0; }
  double LonFraction() const { return lon / 131072.0; }
};

// An aircraft's [0] even and [1] odd frame of one kind.
struct alignas(64) CprPair {
  CprFrame frame[2];
};
static_assert(sizeof(CprPair) == 64, "one cache line");

class CprMemory {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // A frame this old can pair with no later one (a pair lies within 10 s).
  static constexpr std::chrono::seconds kForget{60};

  // The aircraft's pair of that kind, empty when it was never given one (or
  // forgotten); `now` is the receive time of the frame being stored.
  CprPair& Pair(uint32_t icao, bool surface, TimePoint now);
  // Aircraft with a stored frame.
  size_t size() const { return size_; }

 private:
  // Addresses have 24 bits: this one marks a free slot.
  static constexpr uint32_t kFree = 0xFFFFFFFF;
  static constexpr size_t kInitialSlots = 64;
  struct Pairs {
    CprPair airborne;
    CprPair surface;
  };

  // The slot holding `icao`, or the free one where it would go.
  size_t find(uint32_t icao) const;
  // Lays the table out again in `capacity` slots, keeping the aircraft for
  // which keep(pairs) holds.
  template <typename Keep>
  void rebuild(size_t capacity, Keep keep);
  // Drops the aircraft whose newest frame came kForget or more before `now`.
  void forget(TimePoint now);

  std::vector<uint32_t> keys_ = std::vector<uint32_t>(kInitialSlots, kFree);  // at most half taken
  std::vector<Pairs> pairs_ = std::vector<Pairs>(kInitialSlots);              // beside keys_
  size_t size_ = 0;
  size_t forget_at_ = 1024;  // size at which old aircraft are next dropped
};

}  // namespace corvane::modes
