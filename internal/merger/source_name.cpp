#include "internal/merger/source_name.h"

#include <mutex>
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
  return &*t.names.emplace(id).first;
}

const std::string* EmptyName() {
  static const std::string* empty = Intern("");
  return empty;
}

}  // namespace

SourceName::SourceName() : name_(EmptyName()) {}

SourceName::SourceName(std::string_view id) {
  // A processor thread interns its own source's identifier over and over.
  thread_local const std::string* last = nullptr;
  if (last != nullptr && *last == id) {
    name_ = last;
    return;
  }
  name_ = Intern(id);
  last = name_;
}

}  // namespace corvane::merger
