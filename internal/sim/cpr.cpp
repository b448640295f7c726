/*
 * Encodes latitude, then longitude, as rounded zone fractions; CprNL links the two by counting the
 * longitude zones.
 */
#include "internal/sim/cpr.h"

#include <cmath>
#include <numbers>

namespace corvane::sim {
namespace {

// Floored modulo: always in [0, y).
double Mod(double x, double y) { return x - y * std::floor(x / y); }

}  // namespace

int CprNL(double lat) {
  const double a = std::fabs(lat);
  // The formula below gives about 60 at the equator, and past 87 degrees x drops below -1, where
  // acos is NaN.
  if (a < 1e-9) return 59;
  if (a == 87.0) return 2;
  if (a > 87.0) return 1;
  constexpr double kPi = std::numbers::pi;
  const double c = std::cos(kPi / 180.0 * a);
  const double x = 1.0 - (1.0 - std::cos(kPi / 30.0)) / (c * c);
  return static_cast<int>(std::floor(2.0 * kPi / std::acos(x)));
}

CprFields EncodeCpr(double lat, double lon, bool odd, CprKind kind) {
  const double span = kind == CprKind::kSurface ? 90.0 : 360.0;
  const int i = odd ? 1 : 0;
  const double dlat = span / (60 - i);
  const double yz = std::floor(kCprScale * Mod(lat, dlat) / dlat + 0.5);
  // The latitude the receiver will decode, whose zone count fixes the longitude zones.
  const double rlat = dlat * (yz / kCprScale + std::floor(lat / dlat));
  // Past 87 degrees CprNL gives 1, so the odd format would divide by 1 - 1 = 0.
  const int ni = std::max(CprNL(rlat) - i, 1);
  const double dlon = span / ni;
  const double xz = std::floor(kCprScale * Mod(lon, dlon) / dlon + 0.5);
  CprFields f;
  // Just below a zone's upper edge yz rounds up to 131072, which the mask wraps to 0.
  f.lat = static_cast<uint32_t>(yz) & (kCprScale - 1);
  f.lon = static_cast<uint32_t>(xz) & (kCprScale - 1);
  f.odd = odd;
  return f;
}

}  // namespace corvane::sim
