#include "internal/merger/source_name.h"

#include <mutex>

#include "internal/merger/source_map.h"
#include <unordered_set>

namespace corvane::merger {
namespace {

// Process-wide and never shrinking: source identifiers are a handful of
// configured names. Node-based, so interned strings never move.
struct Table {
  std::mutex mu;
  std::unordered_set<std::string> names;
};

Table& GetTable() {
  static Table* table = new Table;  // lives for the process; points may outlive any merger
  return *table;
}

const std::string* Intern(std::string_view id) {
  Table& t = GetTable();
  std::lock_guard lock(t.mu);
  const std::string key(id);
  if (auto it = t.names.find(key); it != t.names.end()) return &*it;
  return &*t.names.insert(key).first;
}

const std::string* EmptyName() {
  static const std::string* empty = Intern("");
  return empty;
}

}  // namespace

SourceName::SourceName() : name_(EmptyName()) {}

SourceName::SourceName(std::string_view id) {
  // A processor thread interns its own source's identifier over and over;
  // a few recent names per thread spare the shared table's lock.
  constexpr size_t kRecent = 4;
  thread_local const std::string* recent[kRecent] = {};
  thread_local size_t next = 0;
  for (const std::string* r : recent) {
    if (r != nullptr && SameText(*r, id)) {
      name_ = r;
      return;
    }
  }
  name_ = Intern(id);
  recent[next] = name_;
  next = (next + 1) % kRecent;
}

}  // namespace corvane::merger
