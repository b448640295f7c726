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

// The latitude at which the zone-count formula equals n exactly, from
// floor(2π / acos(1 − (1 − cos(π/30)) / cos²(lat))) solved for lat: between
// transition[n+1] and transition[n] the count is n. Per half degree of
// latitude, the count at the bin's start: transitions lie at least 0.78°
// apart, so a bin holds at most one and a lookup is one compare, not a scan.
struct NlTable {
  static constexpr int kBinsPerDegree = 2;
  std::array<double, 61> transition{};
  std::array<uint8_t, 90 * kBinsPerDegree> first{};
};

// The count as the scan from 59 down gives it, the table's reference.
int scanNl(const std::array<double, 61>& transition, double a) {
  int n = 59;
  while (n > 2 && a > transition[n]) --n;
  return n;
}

NlTable buildNlTable() {
  NlTable t;
  const double k = 1.0 - std::cos(std::numbers::pi / 30.0);
  for (int n = 2; n <= 60; ++n) {
    t.transition[n] = std::acos(std::sqrt(k / (1.0 - std::cos(2.0 * std::numbers::pi / n)))) / kDegToRad;
  }
  for (size_t b = 0; b < t.first.size(); ++b) {
    t.first[b] = static_cast<uint8_t>(scanNl(t.transition, static_cast<double>(b) / NlTable::kBinsPerDegree));
  }
  return t;
}

// Built at start-up, not on first use: a lookup then needs no guard check,
// which keeps it small enough to inline. Nothing runs it during start-up.
const NlTable kNl = buildNlTable();

// 360° and 90° over each zone count: a lookup instead of a division, the
// same doubles.
struct ZoneWidths {
  std::array<double, 61> airborne{};
  std::array<double, 61> surface{};
};

ZoneWidths buildZoneWidths() {
  ZoneWidths w;
  for (int n = 1; n <= 60; ++n) {
    w.airborne[n] = 360.0 / n;
    w.surface[n] = 90.0 / n;
  }
  return w;
}

const ZoneWidths kZoneWidths = buildZoneWidths();

// cprMod of a whole number by a zone count. A pair's zone index lies within
// ±60, where cprMod is exact: the integer remainder is the same double,
// without a division.
double wholeMod(double x, int y) {
  if (!(std::fabs(x) < 1e9)) return cprMod(x, y);
  const int r = static_cast<int>(x) % y;
  return r < 0 ? r + y : r;
}

// A CPR field over 2^17, the fraction the formulas take.
constexpr double kFieldScale = 131072.0;
constexpr int kFieldBits = 17;

// floor((a·fieldA − b·fieldB) / 2^17 + 1/2) in integers. With fields below
// 2^17 and factors up to 60 every product, the difference and the half are
// exact in a double too, so this is the floor the double formula takes.
int zoneIndex(int64_t a, uint32_t fieldA, int64_t b, uint32_t fieldB) {
  const int64_t x = a * fieldA - b * fieldB + (int64_t{1} << (kFieldBits - 1));
  return static_cast<int>(x >> kFieldBits);  // an arithmetic shift: the floor
}

// The CPR modulo of an integer by a zone count, as a double (wholeMod's).
double intMod(int x, int y) {
  const int r = x % y;
  return r < 0 ? r + y : r;
}

double wrapLatitude(double lat) { return lat >= 270.0 ? lat - 360.0 : lat; }

double wrapLongitude(double lon) {
  if (lon >= 180.0) lon -= 360.0;
  if (lon <= -180.0) lon += 360.0;
  return lon;
}

// The pair's two latitudes, when they are latitudes at all and lie in the
// same longitude zone count.
std::optional<CprLatitudes> sameZoneLatitudes(double even, double odd) {
  if (std::fabs(even) > 90.0 || std::fabs(odd) > 90.0) return std::nullopt;
  const int nl = nlFunction(even);
  if (nl != nlFunction(odd)) return std::nullopt;
  return CprLatitudes{even, odd, nl};
}

// Smallest angle between two longitudes, in degrees.
double lonDistance(double a, double b) { return std::fabs(cprMod(a - b + 180.0, 360.0) - 180.0); }

}  // namespace

int nlFunction(double lat) {
  const double a = std::fabs(lat);
  // The formula gives exactly 60 at the equator; the standard's table starts
  // at 59. From 87° up the count is taken as 2.
  if (!(a < 90.0)) return std::isnan(a) ? 59 : 2;
  const int n = kNl.first[static_cast<size_t>(a * NlTable::kBinsPerDegree)];
  return n > 2 && a > kNl.transition[n] ? n - 1 : n;
}

double cprMod(double x, double y) { return x - y * std::floor(x / y); }

std::optional<CprLatitudes> airborneLatitudes(double latEven, double latOdd) {
  const double j = std::floor(59.0 * latEven - 60.0 * latOdd + 0.5);
  const double even = wrapLatitude(kAirborneLatZoneEven * (wholeMod(j, 60) + latEven));
  const double odd = wrapLatitude(kAirborneLatZoneOdd * (wholeMod(j, 59) + latOdd));
  return sameZoneLatitudes(even, odd);
}

double airborneLongitude(int nl, double lonEven, double lonOdd, bool odd) {
  const int ni = std::max(odd ? nl - 1 : nl, 1);
  const double m = std::floor(lonEven * (nl - 1) - lonOdd * nl + 0.5);
  return wrapLongitude(kZoneWidths.airborne[ni] * (wholeMod(m, ni) + (odd ? lonOdd : lonEven)));
}

std::optional<CprLatitudes> airborneLatitudesOfFields(uint32_t latEven, uint32_t latOdd) {
  const int j = zoneIndex(59, latEven, 60, latOdd);
  const double even = wrapLatitude(kAirborneLatZoneEven * (intMod(j, 60) + latEven / kFieldScale));
  const double odd = wrapLatitude(kAirborneLatZoneOdd * (intMod(j, 59) + latOdd / kFieldScale));
  return sameZoneLatitudes(even, odd);
}

double airborneLongitudeOfFields(int nl, uint32_t lonEven, uint32_t lonOdd, bool odd) {
  const int ni = std::max(odd ? nl - 1 : nl, 1);
  const int m = zoneIndex(nl - 1, lonEven, nl, lonOdd);
  return wrapLongitude(kZoneWidths.airborne[ni] * (intMod(m, ni) + (odd ? lonOdd : lonEven) / kFieldScale));
}

std::optional<CprPosition> surfacePosition(double latEven, double lonEven, double latOdd, double lonOdd,
                                           bool oddIsNewer, double refLat, double refLon) {
  const double j = std::floor(59.0 * latEven - 60.0 * latOdd + 0.5);
  // Each solution lies in [0°, 90°); the true one is it or it minus 90°
  // (southern hemisphere), whichever lies nearer the reference.
  auto nearest = [refLat](double lat) {
    return std::fabs(lat - 90.0 - refLat) < std::fabs(lat - refLat) ? lat - 90.0 : lat;
  };
  const double even = nearest(kSurfaceLatZoneEven * (wholeMod(j, 60) + latEven));
  const double odd = nearest(kSurfaceLatZoneOdd * (wholeMod(j, 59) + latOdd));
  const int nl = nlFunction(even);
  if (nl != nlFunction(odd)) return std::nullopt;

  const double lat = oddIsNewer ? odd : even;
  const int ni = oddIsNewer ? std::max(nl - 1, 1) : std::max(nl, 1);
  const double m = std::floor(lonEven * (nl - 1) - lonOdd * nl + 0.5);
  const double base = kZoneWidths.surface[ni] * (wholeMod(m, ni) + (oddIsNewer ? lonOdd : lonEven));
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
