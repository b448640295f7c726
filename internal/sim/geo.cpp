/*
 * Spherical trigonometry for placing and relating points; angles come in and go out in degrees and
 * are converted to radians inside.
 */
#include "internal/sim/geo.h"

#include <cmath>
#include <numbers>

namespace corvane::sim {
namespace {

constexpr double kRad = std::numbers::pi / 180.0;

}  // namespace

double DistanceKm(LatLon a, LatLon b) {
  const double dlat = (b.lat - a.lat) * kRad, dlon = (b.lon - a.lon) * kRad;
  const double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(a.lat * kRad) * std::cos(b.lat * kRad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  // Equal points give h = 0 and so distance 0.
  return 2 * kEarthRadiusKm * std::atan2(std::sqrt(h), std::sqrt(1 - h));
}

double BearingDeg(LatLon a, LatLon b) {
  const double p1 = a.lat * kRad, p2 = b.lat * kRad, dl = (b.lon - a.lon) * kRad;
  const double y = std::sin(dl) * std::cos(p2);
  const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
  return NormalizeDeg(std::atan2(y, x) / kRad);
}

LatLon Destination(LatLon from, double bearing_deg, double km) {
  const double d = km / kEarthRadiusKm, b = bearing_deg * kRad, p1 = from.lat * kRad;
  const double p2 = std::asin(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(b));
  const double l2 =
      from.lon * kRad + std::atan2(std::sin(b) * std::sin(d) * std::cos(p1), std::cos(d) - std::sin(p1) * std::sin(p2));
  double lon = l2 / kRad;
  // Wraps the longitude into [-180, 180): 190 becomes 730, then 10, then -170.
  lon = std::fmod(lon + 540.0, 360.0) - 180.0;
  return {p2 / kRad, lon};
}

double NormalizeDeg(double deg) {
  deg = std::fmod(deg, 360.0);
  // fmod keeps the sign of its input, so -30 stays -30 and needs the added turn to become 330.
  return deg < 0 ? deg + 360.0 : deg;
}

double AngleDiff(double to, double from) {
  // From 350 to 10 the raw -340 normalizes to 20; from 10 to 350, 340 becomes -20.
  double d = NormalizeDeg(to - from);
  return d > 180.0 ? d - 360.0 : d;
}

}  // namespace corvane::sim
