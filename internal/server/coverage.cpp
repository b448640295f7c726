// What one receiver hears: the coverage points and the signal heat map.
#include <array>
#include <vector>

#include "internal/server/json_response.h"
#include "internal/server/rest.h"
#include "internal/server/server.h"

namespace corvane::server {

namespace {

constexpr int kGridSize = 100;

}  // namespace

void RestApi::Coverage(Response& w, Request& r) const {
  const std::string sourceId(r.Var("sourceId"));
  const std::vector<merger::HeardAircraft> heard = merger_.GetHeardBy(sourceId);
  writeJSON(w, [&](common::JsonWriter& jw) {
    jw.BeginObject();
    jw.PlainKey("points");
    jw.BeginArray();
    for (const merger::HeardAircraft& a : heard) {
      jw.BeginObject();
      jw.PlainKey("altitude");
      jw.Int(a.Altitude);
      jw.PlainKey("distance");
      jw.Double(a.Distance);
      jw.PlainKey("lat");
      jw.Double(a.Latitude);
      jw.PlainKey("lon");
      jw.Double(a.Longitude);
      jw.PlainKey("signal");
      jw.Double(a.SignalLevel);
      jw.EndObject();
    }
    jw.EndArray();
    jw.PlainKey("source");
    jw.String(sourceId);
    jw.EndObject();
  });
}

void RestApi::Heatmap(Response& w, Request& r) const {
  const std::string sourceId(r.Var("sourceId"));
  const std::vector<merger::HeardAircraft> heard = merger_.GetHeardBy(sourceId);
  // Nothing heard (an unknown source, or a silent one): bounds that are one
  // point, the origin, instead of min above max.
  double minLat = origin_.Latitude, maxLat = origin_.Latitude, minLon = origin_.Longitude, maxLon = origin_.Longitude;
  if (!heard.empty()) {
    minLat = 90;
    maxLat = -90;
    minLon = 180;
    maxLon = -180;
  }
  for (const merger::HeardAircraft& h : heard) {
    const double lat = h.Latitude, lon = h.Longitude;
    if (lat < minLat) minLat = lat;
    if (lat > maxLat) maxLat = lat;
    if (lon < minLon) minLon = lon;
    if (lon > maxLon) maxLon = lon;
  }

  std::vector<std::array<double, kGridSize>> grid(kGridSize);
  for (auto& row : grid) row.fill(0);
  // A collapsed range (one aircraft, or all on one parallel or meridian)
  // gives no cell at all.
  if (maxLat != minLat && maxLon != minLon) {
    for (const merger::HeardAircraft& h : heard) {
      const double latPos = (h.Latitude - minLat) / (maxLat - minLat) * (kGridSize - 1);
      const double lonPos = (h.Longitude - minLon) / (maxLon - minLon) * (kGridSize - 1);
      // Compared as floats first: a NaN or far value never becomes an index.
      if (!(latPos > -1 && latPos < kGridSize && lonPos > -1 && lonPos < kGridSize)) continue;
      const int latIdx = static_cast<int>(latPos), lonIdx = static_cast<int>(lonPos);
      if (latIdx < 0 || latIdx >= kGridSize || lonIdx < 0 || lonIdx >= kGridSize) continue;
      grid[latIdx][lonIdx] += h.SignalLevel;
    }
  }

  writeJSON(w, [&](common::JsonWriter& jw) {
    jw.BeginObject();
    jw.PlainKey("bounds");
    jw.BeginObject();
    jw.PlainKey("maxLat");
    jw.Double(maxLat);
    jw.PlainKey("maxLon");
    jw.Double(maxLon);
    jw.PlainKey("minLat");
    jw.Double(minLat);
    jw.PlainKey("minLon");
    jw.Double(minLon);
    jw.EndObject();
    jw.PlainKey("grid");
    jw.BeginArray();
    for (const auto& row : grid) {
      jw.BeginArray();
      for (double cell : row) jw.Double(cell);
      jw.EndArray();
    }
    jw.EndArray();
    jw.EndObject();
  });
}

}  // namespace corvane::server
