// SourceMap: source identifier -> SourceData, as a small sorted vector.
//
// An aircraft is heard by a handful of receivers; one contiguous block is
// cheaper to search on every record and to copy into every snapshot than a
// tree of nodes. Iteration is in ascending byte order of the identifiers, as
// the JSON form wants. Map-like interface: find, at, count, operator[],
// begin/end over std::pair<std::string, SourceData>.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::merger {

// Equality of short texts without a call into the C library: identifiers are
// a few bytes long and compared on every record.
inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

template <typename V>
class FlatStringMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  iterator find(std::string_view key) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (SameText(it->first, key)) return it;
    }
    return items_.end();
  }
  const_iterator find(std::string_view key) const { return const_cast<FlatStringMap*>(this)->find(key); }
  size_t count(std::string_view key) const { return find(key) != end() ? 1 : 0; }
  bool contains(std::string_view key) const { return find(key) != end(); }

  V& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatStringMap::at");
    return it->second;
  }
  const V& at(std::string_view key) const { return const_cast<FlatStringMap*>(this)->at(key); }

  // Inserts {key, value} in key order unless key is present.
  std::pair<iterator, bool> emplace(std::string_view key, V value) {
    auto it = find(key);
    if (it != end()) return {it, false};
    auto pos = std::lower_bound(items_.begin(), items_.end(), key,
                                [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
    return {items_.emplace(pos, std::string(key), std::move(value)), true};
  }
  V& operator[](std::string_view key) { return emplace(key, V{}).first->second; }

  void clear() { items_.clear(); }

 private:
  std::vector<value_type> items_;  // sorted by key bytes
};

}  // namespace corvane::merger
