#include "internal/modes/cpr.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "internal/beast/message.h"

namespace corvane::modes {
namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;
constexpr double kAirborneLatZoneEven = 360.0 / 60.0;
constexpr double kAirborneLatZoneOdd = 360.0 / 59.0;
constexpr double kSurfaceLatZoneEven = 90.0 / 60.0;
constexpr double kSurfaceLatZoneOdd = 90.0 / 59.0;

constexpr uint64_t kBeastClockHz = 12'000'000;
constexpr uint64_t kBeastClockMask = (uint64_t{1} << 48) - 1;
constexpr uint64_t kMaxPairTicks = 10 * kBeastClockHz;
constexpr auto kMaxPairAge = std::chrono::seconds(10);

// transitions()[n]: the latitude at which the zone-count formula equals n
// exactly, from floor(2π / acos(1 − (1 − cos(π/30)) / cos²(lat))) solved
// for lat. Between transition[n+1] and transition[n] the count is n.
const std::array<double, 61>& transitions() {
  static const std::array<double, 61> table = [] {
    std::array<double, 61> t{};
    const double k = 1.0 - std::cos(std::numbers::pi / 30.0);
    for (int n = 2; n <= 60; ++n) {
      t[n] = std::acos(std::sqrt(k / (1.0 - std::cos(2.0 * std::numbers::pi / n)))) / kDegToRad;
    }
    return t;
  }();
  return table;
}

double wrapLatitude(double lat) { return lat >= 270.0 ? lat - 360.0 : lat; }

// Smallest angle between two longitudes, in degrees.
double lonDistance(double a, double b) { return std::fabs(cprMod(a - b + 180.0, 360.0) - 180.0); }

}  // namespace

int nlFunction(double lat) {
  const double a = std::fabs(lat);
  // The formula gives exactly 60 at the equator; the standard's table starts
  // at 59. From 87° up the count is taken as 2.
  const std::array<double, 61>& transition = transitions();
  int n = 59;
  while (n > 2 && a > transition[n]) --n;
  return n;
}

double cprMod(double x, double y) { return x - y * std::floor(x / y); }

std::optional<CprLatitudes> airborneLatitudes(double latEven, double latOdd) {
  const double j = std::floor(59.0 * latEven - 60.0 * latOdd + 0.5);
  const double even = wrapLatitude(kAirborneLatZoneEven * (cprMod(j, 60.0) + latEven));
  const double odd = wrapLatitude(kAirborneLatZoneOdd * (cprMod(j, 59.0) + latOdd));
  if (std::fabs(even) > 90.0 || std::fabs(odd) > 90.0) return std::nullopt;
  if (nlFunction(even) != nlFunction(odd)) return std::nullopt;
  return CprLatitudes{even, odd};
}

double airborneLongitude(double lat, double lonEven, double lonOdd, bool odd) {
  const int nl = nlFunction(lat);
  const int ni = std::max(odd ? nl - 1 : nl, 1);
  const double m = std::floor(lonEven * (nl - 1) - lonOdd * nl + 0.5);
  double lon = (360.0 / ni) * (cprMod(m, ni) + (odd ? lonOdd : lonEven));
  if (lon >= 180.0) lon -= 360.0;
  if (lon <= -180.0) lon += 360.0;
  return lon;
}

std::optional<CprPosition> surfacePosition(double latEven, double lonEven, double latOdd, double lonOdd,
                                           bool oddIsNewer, double refLat, double refLon) {
  const double j = std::floor(59.0 * latEven - 60.0 * latOdd + 0.5);
  // Each solution lies in [0°, 90°); the true one is it or it minus 90°
  // (southern hemisphere), whichever lies nearer the reference.
  auto nearest = [refLat](double lat) {
    return std::fabs(lat - 90.0 - refLat) < std::fabs(lat - refLat) ? lat - 90.0 : lat;
  };
  const double even = nearest(kSurfaceLatZoneEven * (cprMod(j, 60.0) + latEven));
  const double odd = nearest(kSurfaceLatZoneOdd * (cprMod(j, 59.0) + latOdd));
  const int nl = nlFunction(even);
  if (nl != nlFunction(odd)) return std::nullopt;

  const double lat = oddIsNewer ? odd : even;
  const int ni = oddIsNewer ? std::max(nl - 1, 1) : std::max(nl, 1);
  const double m = std::floor(lonEven * (nl - 1) - lonOdd * nl + 0.5);
  const double base = (90.0 / ni) * (cprMod(m, ni) + (oddIsNewer ? lonOdd : lonEven));
  // The longitude repeats every 90°: take the copy nearest the reference.
  double lon = 0;
  double best = 1e9;
  for (int k = 0; k < 4; ++k) {
    double cand = base + 90.0 * k;
    if (cand >= 180.0) cand -= 360.0;
    const double d = lonDistance(cand, refLon);
    if (d < best) {
      best = d;
      lon = cand;
    }
  }
  return CprPosition{lat, lon};
}

bool cprPairFresh(const CprFrameTime& a, const CprFrameTime& b) {
  auto stamped = [](uint64_t t) { return t != 0 && t != beast::kMLATTimestamp; };
  if (stamped(a.beast) && stamped(b.beast)) {
    const uint64_t d = (a.beast - b.beast) & kBeastClockMask;
    const uint64_t apart = std::min(d, kBeastClockMask + 1 - d);  // either order, across the wrap
    return apart <= kMaxPairTicks;
  }
  const auto d = a.steady - b.steady;
  return (d < d.zero() ? -d : d) <= kMaxPairAge;
}

}  // namespace corvane::modes
