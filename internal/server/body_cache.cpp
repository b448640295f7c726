/*
 * Keeps the latest text built under each name and reuses it while the second stays the same. One
 * lock covers the lookup in the map, another in each entry covers the build, so a slow build holds
 * up requests for its own name and not for others.
 */
#include "internal/server/body_cache.h"

namespace corvane::server {

BodyCache::Entry& BodyCache::entry(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) it = entries_.emplace(std::string(name), std::make_unique<Entry>()).first;
  // Stays valid after the unlock: entries are held by pointer and not erased.
  return *it->second;
}

BodyCache::Body BodyCache::Get(std::string_view name, int64_t second, const Build& build) {
  Entry& e = entry(name);
  std::lock_guard lock(e.build_mu);
  if (e.body && e.second == second) return e.body;
  auto text = std::make_shared<std::string>();
  if (e.body) text->reserve(e.body->size() + e.body->size() / 8);
  e.builds.fetch_add(1, std::memory_order_relaxed);
  if (!build(*text)) {
    // Dropping the body makes the next request build again, even within the same second.
    e.body = nullptr;
    return std::make_shared<const std::string>();
  }
  e.second = second;
  e.body = std::move(text);
  return e.body;
}

std::vector<std::pair<std::string, uint64_t>> BodyCache::Builds() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [name, e] : entries_) out.emplace_back(name, e->builds.load(std::memory_order_relaxed));
  return out;
}

}  // namespace corvane::server
