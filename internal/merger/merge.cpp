// Merge rules: which value the merged state keeps when several receivers
// report the same aircraft, and receiver-to-aircraft geometry.
#include <cmath>
#include <numbers>

#include "internal/merger/merger.h"
#include "internal/merger/store_changed.h"

namespace corvane::merger {

namespace {

bool recent(const common::Time& t, const common::Time& at) { return !t.IsZero() && at.Since(t) <= kPositionWindow; }

}  // namespace

void mergeRecord(AircraftState& state, const modes::Aircraft& next, const std::string& sourceID, double level,
                 double best, const common::Time& at) {
  modes::Aircraft& a = state.Aircraft;

  if (next.HasPosition()) {
    // Follow the source that hears the aircraft strongest now: a source that
    // has stopped giving positions no longer holds it, and a position shown
    // too long gives way to any fresh one. Only the level matters, not which
    // of several equal sources is the best.
    const bool take = a.Latitude == 0 || !recent(state.PositionTime, at) || best <= -999 || level >= best;
    if (take) {
      a.Latitude = next.Latitude;
      a.Longitude = next.Longitude;
      if (state.PositionSource != sourceID) state.PositionSource = sourceID;
      state.PositionTime = at;
    }
  }

  // Values are stored only when they change: see StoreChanged.
  if (next.Altitude != 0) StoreChanged(a.Altitude, next.Altitude);
  if (next.BaroAltitude != 0) StoreChanged(a.BaroAltitude, next.BaroAltitude);
  if (next.GeomAltitude != 0) StoreChanged(a.GeomAltitude, next.GeomAltitude);
  if (next.GroundSpeed != 0) StoreChanged(a.GroundSpeed, next.GroundSpeed);
  if (next.Track != 0) StoreChanged(a.Track, next.Track);
  if (next.Heading != 0) StoreChanged(a.Heading, next.Heading);
  if (next.VerticalRate != 0) StoreChanged(a.VerticalRate, next.VerticalRate);

  if (!next.Callsign.empty()) StoreChanged(a.Callsign, next.Callsign);
  if (!next.Squawk.empty()) StoreChanged(a.Squawk, next.Squawk);
  if (!next.Category.empty()) StoreChanged(a.Category, next.Category);
  if (!next.Emergency.empty()) StoreChanged(a.Emergency, next.Emergency);

  // Taken only from records that say them: a velocity or an all-call reply
  // that says nothing of the ground leaves a taxiing aircraft on it.
  if (next.GroundKnown) StoreChanged(a.OnGround, next.OnGround);
  if (next.StatusKnown) {
    StoreChanged(a.Alert, next.Alert);
    StoreChanged(a.SPI, next.SPI);
  }

  if (next.NACp > a.NACp) a.NACp = next.NACp;
  if (next.NACv > a.NACv) a.NACv = next.NACv;
  if (next.SIL > a.SIL) a.SIL = next.SIL;

  if (next.SelectedAltitude != 0) StoreChanged(a.SelectedAltitude, next.SelectedAltitude);
  if (next.SelectedHeading != 0) StoreChanged(a.SelectedHeading, next.SelectedHeading);
  if (next.BaroSetting != 0) StoreChanged(a.BaroSetting, next.BaroSetting);
  mergeStatusFields(a, next);
}

namespace {
constexpr double kPi = std::numbers::pi;
}  // namespace

Origin MakeOrigin(double lat, double lon) {
  const double phi = lat * kPi / 180;
  return Origin{lat, lon, std::sin(phi), std::cos(phi)};
}

DistanceBearing distanceBearingFrom(const Origin& o, double lat2, double lon2) {
  constexpr double kEarthRadiusKm = 6371;
  const double dLat = (lat2 - o.lat) * kPi / 180;
  const double dLon = (lon2 - o.lon) * kPi / 180;
  const double phi2 = lat2 * kPi / 180;
  const double sinPhi2 = std::sin(phi2);
  const double cosPhi2 = std::cos(phi2);

  const double sLat = std::sin(dLat / 2);
  const double sLon = std::sin(dLon / 2);
  const double a = sLat * sLat + o.cosPhi * cosPhi2 * sLon * sLon;
  const double c = 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a));

  const double y = std::sin(dLon) * cosPhi2;
  const double x = o.cosPhi * sinPhi2 - o.sinPhi * cosPhi2 * std::cos(dLon);
  double bearing = std::atan2(y, x) * 180 / kPi;
  if (bearing < 0) bearing += 360;
  bearing += 0.0;  // -0 -> 0
  return {kEarthRadiusKm * c, bearing};
}

DistanceBearing calculateDistanceBearing(double lat1, double lon1, double lat2, double lon2) {
  return distanceBearingFrom(MakeOrigin(lat1, lon1), lat2, lon2);
}

}  // namespace corvane::merger
