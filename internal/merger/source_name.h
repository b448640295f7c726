// SourceName: an interned source identifier, one pointer wide.
//
// History points carry the identifier of the source that reported them; with
// two thousand points per aircraft a string per point would dominate the copy
// a snapshot makes. Interned names are immutable and live for the process, so
// points stay trivially copyable and a snapshot may outlive its merger.
#pragma once

#include <string>
#include <string_view>

namespace corvane::merger {

class SourceName {
 public:
  SourceName();  // the empty name
  // Interns `id` (cheap when the same thread interned the same text last).
  explicit SourceName(std::string_view id);

  const std::string& str() const { return *name_; }
  std::string_view view() const { return *name_; }
  operator std::string_view() const { return *name_; }
  bool empty() const { return name_->empty(); }

  friend bool operator==(SourceName a, SourceName b) { return a.name_ == b.name_; }
  friend bool operator==(SourceName a, std::string_view b) { return a.view() == b; }

 private:
  const std::string* name_;
};

}  // namespace corvane::merger
