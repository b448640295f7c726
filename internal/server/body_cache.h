// BodyCache: large answers built at most once a second. Every request for the
// same body within one wall-clock second (the resolution of the bodies'
// "timestamp") gets the text the first one built; requests that arrive while
// it is being built wait for it instead of building their own.
//
//   BodyCache cache;
//   BodyCache::Body body = cache.Get("aircraft", unixNow(), [&](std::string& out) { ...; return ok; });
//   w.body = *body;  // empty when the build failed
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::server {

class BodyCache {
 public:
  using Body = std::shared_ptr<const std::string>;
  // Writes the body into its argument; false when it cannot be produced.
  using Build = std::function<bool(std::string&)>;

  // The body `name` of second `second`: the one already built for that
  // second, or a fresh one from `build`. A failed build gives an empty body
  // and is not kept.
  Body Get(std::string_view name, int64_t second, const Build& build);

  // Builds made so far, per body name, in name order.
  std::vector<std::pair<std::string, uint64_t>> Builds() const;

 private:
  struct Entry {
    std::mutex build_mu;  // held while building: one build at a time
    int64_t second = INT64_MIN;
    Body body;
    std::atomic<uint64_t> builds{0};
  };
  Entry& entry(std::string_view name);

  mutable std::mutex mu_;  // guards the map, never held while building
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

}  // namespace corvane::server
