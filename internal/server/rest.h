// RestApi: the JSON REST API under /api: aircraft, one aircraft, the debug
// view, sources, statistics, the origin, and what one receiver hears
// (coverage.cpp). Bodies are built from merger snapshots with no lock held;
// the two large ones are shared by every request of the same second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/merger/merger.h"
#include "internal/server/body_cache.h"
#include "internal/server/http.h"

namespace corvane::server {

struct OriginConfig;

class RestApi {
 public:
  // `merger`, `origin` and `tileURL` (the page's map tiles, served with the
  // origin) must outlive it.
  RestApi(const merger::Merger& merger, const OriginConfig& origin, const std::string& tileURL)
      : merger_(merger), origin_(origin), tile_url_(tileURL) {}
  RestApi(const RestApi&) = delete;
  RestApi& operator=(const RestApi&) = delete;

  void Aircraft(Response& w, Request& r);
  void AircraftDetails(Response& w, Request& r) const;  // {icao}
  void DebugAircraft(Response& w, Request& r);
  void Sources(Response& w, Request& r) const;
  void Stats(Response& w, Request& r) const;
  void Origin(Response& w, Request& r) const;
  void Coverage(Response& w, Request& r) const;  // {sourceId}
  void Heatmap(Response& w, Request& r) const;   // {sourceId}

  // The shared large bodies, whose builds /metrics counts.
  const BodyCache& bodies() const { return bodies_; }

 private:
  template <typename Fill>
  void SharedJSON(Response& w, std::string_view name, Fill&& fill);

  const merger::Merger& merger_;
  const OriginConfig& origin_;
  const std::string& tile_url_;
  BodyCache bodies_;  // /api/aircraft and /api/debug/aircraft, once a second
};

// An aircraft is shown when its latitude and its longitude are both non-zero.
bool isAircraftUseful(const merger::AircraftState& aircraft);

}  // namespace corvane::server
