/*
 * Answers the three JSON requests by copying what is needed from the merger and the metrics,
 * writing the body from those copies and marking the response as not to be cached.
 */
#include "internal/server/readsb_routes.h"

#include "internal/server/json_response.h"
#include "internal/server/readsb.h"
#include "internal/server/readsb_stats.h"
#include "internal/server/rest.h"

#ifndef CORVANE_VERSION
// Has to be a string literal, as Receiver joins it to "corvane " at compile time.
#define CORVANE_VERSION "unknown"
#endif

namespace corvane::server {

void ReadsbRoutes::Aircraft(Response& w, Request&) const {
  uint64_t messages = 0;
  for (const client::FeedStatus& f : metrics_.Feeds()) messages += f.FramesMerged;
  const merger::AircraftMap aircraft = merger_.GetAircraft();
  // Read after the snapshot, so that its aircraft are not newer than `now`.
  const common::Time now = metrics_.clock().Now();
  writeJSON(w, [&](common::JsonWriter& jw) { WriteReadsbAircraft(jw, aircraft, now, messages); });
  NoCache(w);
}

void ReadsbRoutes::Receiver(Response& w, Request&) const {
  writeJSON(
      w, [&](common::JsonWriter& jw) { WriteReadsbReceiver(jw, latitude_, longitude_, "corvane " CORVANE_VERSION); });
  NoCache(w);
}

void ReadsbRoutes::Stats(Response& w, Request&) const {
  const StatsPeriods periods = metrics_.Periods();
  const merger::AircraftMap aircraft = merger_.GetAircraft();
  size_t withPosition = 0;
  for (const auto& [icao, state] : aircraft) withPosition += isAircraftUseful(state) ? 1 : 0;
  // Reuses the end of the latest period, so "now" and that block's "end" agree.
  const common::Time now = periods.latest.end;
  writeJSON(w, [&](common::JsonWriter& jw) {
    WriteReadsbStats(jw, periods, now, withPosition, aircraft.size() - withPosition);
  });
  NoCache(w);
}

}  // namespace corvane::server
