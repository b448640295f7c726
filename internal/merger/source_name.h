// SourceName: an interned source identifier, two bytes wide.
//
// History points carry the identifier of the source that reported them; with
// two thousand points per aircraft a string per point would dominate the copy
// a snapshot makes, and even a pointer is a fifth of a position point.
// Interned names are immutable and live for the process, so points stay
// trivially copyable and a snapshot may outlive its merger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::merger {

class SourceName {
 public:
  // Distinct names a process can intern; sources are a handful of
  // configured receivers.
  static constexpr size_t kCapacity = 65536;

  SourceName() = default;  // the empty name
  // Interns `id` (cheap when the same thread interned the same text last).
  // Throws std::length_error when kCapacity names are already interned.
  explicit SourceName(std::string_view id);

  const std::string& str() const;
  std::string_view view() const { return str(); }
  operator std::string_view() const { return str(); }
  bool empty() const { return index_ == 0; }

  friend bool operator==(SourceName a, SourceName b) { return a.index_ == b.index_; }
  friend bool operator==(SourceName a, std::string_view b) { return a.view() == b; }

 private:
  uint16_t index_ = 0;  // 0 is the empty name
};

}  // namespace corvane::merger
