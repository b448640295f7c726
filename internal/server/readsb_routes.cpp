// Routes for the tools of the readsb world and for Prometheus:
// /data/aircraft.json, /data/receiver.json, /data/stats.json and /metrics.
#include "internal/server/json_response.h"
#include "internal/server/metrics_text.h"
#include "internal/server/readsb.h"
#include "internal/server/readsb_stats.h"
#include "internal/server/server.h"

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "unknown"
#endif

namespace corvane::server {
namespace {

// The tools poll these every second; a cached copy is always stale.
void noCache(Response& w) { w.headers.Set("Cache-Control", "no-cache"); }

}  // namespace

void Server::handleReadsbAircraft(Response& w, Request&) {
  uint64_t messages = 0;
  for (const client::FeedStatus& f : metrics_.Feeds()) messages += f.FramesMerged;
  const merger::AircraftMap aircraft = merger_.GetAircraft();
  const common::Time now = metrics_.clock().Now();
  writeJSON(w, [&](common::JsonWriter& jw) { WriteReadsbAircraft(jw, aircraft, now, messages); });
  noCache(w);
}

void Server::handleReadsbReceiver(Response& w, Request&) {
  writeJSON(w, [&](common::JsonWriter& jw) {
    WriteReadsbReceiver(jw, origin_.Latitude, origin_.Longitude, "corvane " CORVANE_VERSION);
  });
  noCache(w);
}

void Server::handleReadsbStats(Response& w, Request&) {
  const StatsPeriods periods = metrics_.Periods();
  const merger::AircraftMap aircraft = merger_.GetAircraft();
  size_t withPosition = 0;
  for (const auto& [icao, state] : aircraft) withPosition += isAircraftUseful(state) ? 1 : 0;
  const common::Time now = periods.latest.end;
  writeJSON(w, [&](common::JsonWriter& jw) {
    WriteReadsbStats(jw, periods, now, withPosition, aircraft.size() - withPosition);
  });
  noCache(w);
}

void Server::handleMetrics(Response& w, Request&) {
  w.status = 200;
  w.headers.Set("Content-Type", kPrometheusContentType);
  noCache(w);
  w.body = metrics_.Prometheus();
}

}  // namespace corvane::server
