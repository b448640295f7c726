// Compact Position Reporting: the zone-count function and the global decode
// of an even/odd pair, airborne (360° latitude span) and surface (90°).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace corvane::modes {

// Number of longitude zones at a latitude (59 near the equator, 2 from 87°).
int nlFunction(double lat);

// The CPR modulo: x − y·floor(x/y), never negative for y > 0.
double cprMod(double x, double y);

// The two latitude solutions of a global decode, one per frame format, and
// the longitude-zone count both lie in.
struct CprLatitudes {
  double even;
  double odd;
  int nl;
};

// Latitudes of an airborne pair from its latitude fractions (0 up to 1).
// Nothing when the pair cannot belong to one position: a solution outside
// ±90°, or the two solutions in different longitude-zone counts.
std::optional<CprLatitudes> airborneLatitudes(double latEven, double latOdd);

// Longitude of an airborne pair, from the zone count of its latitudes
// (CprLatitudes::nl) and both longitude fractions; taken in the zones of the
// odd format, or of the even one.
double airborneLongitude(int nl, double lonEven, double lonOdd, bool odd = true);

// The same two from the 17-bit fields as a frame carries them (fraction =
// field / 2^17): the zone indices then come from integer arithmetic, which
// is exact, so the results are the doubles the two above give, bit for bit.
std::optional<CprLatitudes> airborneLatitudesOfFields(uint32_t latEven, uint32_t latOdd);
double airborneLongitudeOfFields(int nl, uint32_t lonEven, uint32_t lonOdd, bool odd = true);

struct CprPosition {
  double lat;
  double lon;
};

// A surface pair, whose zones are a quarter of the airborne ones: the
// solution of the newer frame's format, taken in the quadrant nearest the
// reference. Nothing when the two latitudes fall in different zone counts.
std::optional<CprPosition> surfacePosition(double latEven, double lonEven, double latOdd, double lonOdd,
                                           bool oddIsNewer, double refLat, double refLon);

// When one CPR frame was received: its Beast timestamp (0 when it has none)
// and the local steady clock.
struct CprFrameTime {
  uint64_t beast = 0;
  std::chrono::steady_clock::time_point steady{};
};

// Whether two frames of a pair lie close enough in time (10 s) to describe
// one position. Measured on the receiver's 12 MHz clock when both frames
// carry a Beast timestamp, otherwise on the local receive times.
bool cprPairFresh(const CprFrameTime& a, const CprFrameTime& b);

}  // namespace corvane::modes
