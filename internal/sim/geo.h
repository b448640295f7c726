// Great-circle geometry on a sphere of radius 6371 km.
#pragma once

namespace corvane::sim {

inline constexpr double kEarthRadiusKm = 6371.0;
inline constexpr double kKmPerNm = 1.852;

struct LatLon {
  double lat = 0;
  double lon = 0;
};

// Haversine distance in km.
double DistanceKm(LatLon a, LatLon b);
// Initial bearing from a to b, degrees in [0, 360).
double BearingDeg(LatLon a, LatLon b);
// The point `km` from `from` along the great circle that starts at `bearing_deg`.
LatLon Destination(LatLon from, double bearing_deg, double km);
// Smallest signed difference to - from, in (-180, 180].
double AngleDiff(double to, double from);
double NormalizeDeg(double deg);

}  // namespace corvane::sim
