/*
 * Builds each JSON answer from a single merger snapshot, so a list and the count beside it agree.
 * The two aircraft lists go through SharedJSON, where the snapshot is taken inside the fill and so
 * only when a body is really built. The other handlers write their body on each request. An
 * aircraft asked for by address is answered without the position filter that the lists apply.
 */
#include "internal/server/rest.h"

#include "internal/common/strings.h"
#include "internal/merger/json.h"
#include "internal/server/json_response.h"
#include "internal/server/server.h"

namespace corvane::server {

// A zero coordinate counts as not set, so an aircraft exactly on the equator or the prime meridian
// is left out too.
bool isAircraftUseful(const merger::AircraftState& aircraft) { return aircraft.Aircraft.HasPosition(); }

namespace {

// Has to use the same test as the filter given to WriteJSON, or "count" would differ from the
// number of aircraft listed.
size_t CountUseful(const merger::AircraftMap& all) {
  size_t n = 0;
  for (const auto& [icao, state] : all) n += isAircraftUseful(state) ? 1 : 0;
  return n;
}

}  // namespace

// A body shared by every request of the same second (the timestamp in it
// has whole seconds): 50 pollers cost one build.
template <typename Fill>
void RestApi::SharedJSON(Response& w, std::string_view name, Fill&& fill) {
  // Read once for both the cache key and the timestamp; a second reading could fall in the next
  // second and disagree with the key.
  const int64_t now = unixNow();
  const BodyCache::Body body = bodies_.Get(name, now, [&](std::string& out) {
    {
      common::JsonWriter jw(out);
      fill(jw, now);
      // A value that JSON cannot express, such as NaN, makes the writer fail; false reports that
      // to the cache.
      if (!jw.ok()) return false;
    }
    out.push_back('\n');
    return true;
  });
  w.status = 200;
  w.headers.Set("Content-Type", "application/json");
  w.body = *body;
}

void RestApi::Aircraft(Response& w, Request&) {
  // The name is half of the cache key, so two handlers with the same name would be given each
  // other's body.
  SharedJSON(w, "aircraft", [&](common::JsonWriter& jw, int64_t now) {
    const merger::AircraftMap all = merger_.GetAircraft();
    jw.BeginObject();
    jw.PlainKey("aircraft");
    merger::WriteJSON(jw, all, isAircraftUseful);
    jw.PlainKey("count");
    jw.Uint(CountUseful(all));
    jw.PlainKey("timestamp");
    jw.Int(now);
    jw.EndObject();
  });
}

void RestApi::AircraftDetails(Response& w, Request& r) const {
  // Text that is no address gives 400; a valid address that the merger does not have gives 404.
  std::optional<uint32_t> icao = common::ParseICAO(r.Var("icao"));
  if (!icao) {
    httpError(w, "Invalid ICAO address", 400);
    return;
  }
  const std::optional<merger::AircraftState> state = merger_.GetAircraftByICAO(*icao);
  if (!state) {
    httpError(w, "Aircraft not found", 404);
    return;
  }
  writeJSON(w, [&](common::JsonWriter& jw) { merger::WriteJSON(jw, *state); });
}

void RestApi::DebugAircraft(Response& w, Request&) {
  SharedJSON(w, "debug_aircraft", [&](common::JsonWriter& jw, int64_t now) {
    const merger::AircraftMap all = merger_.GetAircraft();
    jw.BeginObject();
    jw.PlainKey("all_aircraft");
    merger::WriteJSON(jw, all);
    jw.PlainKey("all_count");
    jw.Uint(all.size());
    jw.PlainKey("filtered_aircraft");
    merger::WriteJSON(jw, all, isAircraftUseful);
    jw.PlainKey("filtered_count");
    jw.Uint(CountUseful(all));
    jw.PlainKey("timestamp");
    jw.Int(now);
    jw.EndObject();
  });
}

void RestApi::Sources(Response& w, Request&) const {
  const std::vector<merger::Source> sources = merger_.GetSources();
  writeJSON(w, [&](common::JsonWriter& jw) {
    jw.BeginObject();
    jw.PlainKey("count");
    jw.Uint(sources.size());
    jw.PlainKey("sources");
    merger::WriteJSON(jw, sources);
    jw.EndObject();
  });
}

void RestApi::Stats(Response& w, Request&) const {
  const merger::Statistics stats = merger_.GetStatistics();
  writeJSON(w, [&](common::JsonWriter& jw) { merger::WriteJSON(jw, stats); });
}

void RestApi::Origin(Response& w, Request&) const {
  writeJSON(w, [&](common::JsonWriter& jw) {
    jw.BeginObject();
    jw.PlainKey("latitude");
    jw.Double(origin_.Latitude);
    jw.PlainKey("longitude");
    jw.Double(origin_.Longitude);
    // An empty name or tile URL leaves its key out instead of sending an empty string.
    if (!origin_.Name.empty()) {
      jw.PlainKey("name");
      jw.String(origin_.Name);
    }
    if (!tile_url_.empty()) {
      jw.PlainKey("tile_url");
      jw.String(tile_url_);
    }
    jw.EndObject();
  });
}

}  // namespace corvane::server
