#include "internal/merger/source_name.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "internal/merger/source_map.h"

namespace corvane::merger {
namespace {

// Process-wide and never shrinking. Readers look a name up by its index
// without a lock: a slot is published once, after its string is complete.
struct Table {
  std::mutex mu;
  std::unordered_map<std::string, uint16_t> index;
  size_t size = 1;
  std::atomic<const std::string*> names[SourceName::kCapacity] = {};
};

Table& GetTable() {
  static Table* table = [] {
    auto* t = new Table;  // lives for the process; points may outlive any merger
    t->names[0].store(new std::string, std::memory_order_release);
    t->index.emplace("", 0);
    return t;
  }();
  return *table;
}

uint16_t Intern(std::string_view id) {
  Table& t = GetTable();
  std::lock_guard lock(t.mu);
  std::string key(id);
  if (auto it = t.index.find(key); it != t.index.end()) return it->second;
  if (t.size == SourceName::kCapacity) throw std::length_error("too many distinct source identifiers");
  const auto i = static_cast<uint16_t>(t.size++);
  t.names[i].store(new std::string(key), std::memory_order_release);
  t.index.emplace(std::move(key), i);
  return i;
}

}  // namespace

SourceName::SourceName(std::string_view id) {
  // A processor thread interns its own source's identifier over and over;
  // a few recent names per thread spare the shared table's lock.
  constexpr size_t kRecent = 4;
  thread_local const std::string* recent[kRecent] = {};
  thread_local uint16_t recent_index[kRecent] = {};
  thread_local size_t next = 0;
  for (size_t i = 0; i < kRecent; ++i) {
    if (recent[i] != nullptr && SameText(*recent[i], id)) {
      index_ = recent_index[i];
      return;
    }
  }
  index_ = Intern(id);
  recent[next] = &str();
  recent_index[next] = index_;
  next = (next + 1) % kRecent;
}

const std::string& SourceName::str() const { return *GetTable().names[index_].load(std::memory_order_acquire); }

}  // namespace corvane::merger
