// StoreChanged: an assignment that leaves memory alone when it holds the value
// already.
//
// Receivers that hear the same aircraft send the same values, record after
// record. A store takes its cache line away from every other writer's core
// even when it changes nothing; a compare only reads it, so a line of values
// that stay put is shared by all the writers instead of bouncing between them.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>

namespace corvane::merger {

// Doubles bit for bit: -0 is not 0, and a NaN is itself.
inline bool SameValue(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }
template <typename T>
bool SameValue(const T& a, const T& b) {
  return a == b;
}
template <typename T>
bool SameValue(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || SameValue(*a, *b));
}

template <typename T>
void StoreChanged(T& into, const T& from) {
  if (!SameValue(into, from)) into = from;
}

}  // namespace corvane::merger
