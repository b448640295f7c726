#include "internal/modes/squitter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <numbers>

namespace corvane::modes {
namespace {

// Indexed by the six-bit character code: 1 is A, 26 is Z, 32 the blank, 48 to 57 the digits. A #
// marks a code without a character, and 64 entries keep every six-bit index in range.
constexpr std::string_view kCallsignAlphabet = "#ABCDEFGHIJKLMNOPQRSTUVWXYZ##### ###############0123456789######";
static_assert(kCallsignAlphabet.size() == 64);

// std::llround of a value of 0 or more, without the library call: x less its
// whole part is exact, so the half is judged on the same bits.
int64_t roundNonNegative(double x) {
  const auto whole = static_cast<int64_t>(x);
  return x - static_cast<double>(whole) >= 0.5 ? whole + 1 : whole;
}

// tan((k + 0.5)°) for k = 0..44: where the rounded angle of a slope in the
// first octant steps from k to k + 1.
std::array<double, 45> buildHalfDegreeSlopes() {
  std::array<double, 45> t{};
  for (size_t k = 0; k < t.size(); ++k) t[k] = std::tan((static_cast<double>(k) + 0.5) * std::numbers::pi / 180.0);
  return t;
}

// Built at start-up, so a lookup needs no guard check; nothing decodes before.
const std::array<double, 45> kHalfDegreeSlopes = buildHalfDegreeSlopes();

// The track, in whole degrees as std::llround(atan2(ve, vn) in degrees, plus
// 360 when negative) gives it, from the velocity's two components: the slope
// of the nearer axis against the half-degree steps rather than an atan2,
// which costs several times as much. A slope within a hair of a step goes to
// atan2 itself, so every input gives the same degrees.
int64_t trackDegrees(int32_t ve, int32_t vn) {
  const double x = std::abs(ve), y = std::abs(vn);
  const double big = std::max(x, y);
  if (big == 0) return 0;
  const double z = std::min(x, y) / big;  // 0..1: the first octant's slope
  const std::array<double, 45>& steps = kHalfDegreeSlopes;
  // A guess within a degree or two (a rough fit of atan on 0..1), then the steps.
  int k = static_cast<int>(z * (45.0 + 12.0 * (1.0 - z)));
  k = std::clamp(k, 0, 45);
  while (k < 45 && z >= steps[k]) ++k;
  while (k > 0 && z < steps[k - 1]) --k;
  constexpr double kHair = 1e-9;
  if ((k < 45 && z > steps[k] * (1 - kHair)) || (k > 0 && z < steps[k - 1] * (1 + kHair))) {
    double track = std::atan2(static_cast<double>(ve), static_cast<double>(vn)) * 180.0 / std::numbers::pi;
    if (track < 0) track += 360.0;
    return roundNonNegative(track);
  }
  const int quadrant = x > y ? 90 - k : k;  // degrees from north in the quadrant of |ve|, |vn|
  if (vn >= 0) return ve >= 0 ? quadrant : 360 - quadrant;
  return ve >= 0 ? 180 - quadrant : 180 + quadrant;
}

}  // namespace

void decodeIdentification(std::span<const uint8_t> p, Aircraft& ac) {
  ac.Category = getAircraftCategory(typeCode(p), subType(p));
  const auto me = MeField(p);
  ac.Callsign.assign(8, ' ');
  // Character 0 is ME bits 9..14 and character 7 is bits 51..56, the end of the field.
  for (int i = 0; i < 8; ++i) ac.Callsign[i] = kCallsignAlphabet[bits(me, 9 + 6 * i, 14 + 6 * i)];  // character i
}

void decodeEmergencyState(std::span<const uint8_t> p, Aircraft& ac) {
  const uint32_t state = bits(MeField(p), 9, 11);
  static constexpr std::string_view kStates[] = {
      "None",
      "General Emergency",
      "Lifeguard/Medical",
      "Minimum Fuel",
      "No Communications",
      "Unlawful Interference",
      "Downed Aircraft",
  };
  if (state < std::size(kStates)) ac.Emergency = kStates[state];  // 7: reserved
}

void decodeTargetState(std::span<const uint8_t> p, Aircraft& ac) {
  const auto me = MeField(p);
  const uint32_t alt = bits(me, 10, 20);
  const uint32_t baro = bits(me, 21, 29);
  // Both raw values are offset by one to keep 0 for "not given": altitude 1126 gives 36000 ft,
  // setting 267 gives 1012.8.
  if (alt != 0) ac.SelectedAltitude = 32 * int64_t{alt} - 32;
  if (baro != 0) ac.BaroSetting = 800.0 + 0.8 * (baro - 1);
  decodeTargetStateFields(p, ac);
}

void decodeOperationalStatus(std::span<const uint8_t> p, Aircraft& ac) {
  const auto me = MeField(p);
  ac.NACp = bits(me, 45, 48);
  ac.SIL = bits(me, 51, 52);
  decodeOperationalStatusFields(p, ac);
}

void decodeVelocity(std::span<const uint8_t> p, Aircraft& ac) {
  const auto me = MeField(p);
  const uint32_t sub = subType(p);
  if (sub >= 1 && sub <= 4) ac.NACv = bits(me, 11, 13);  // NUCr/NACv

  if (sub == 1 || sub == 2) {
    const bool west = bit(me, 14);
    const auto ew = static_cast<int32_t>(bits(me, 15, 24));
    const bool south = bit(me, 25);
    const auto ns = static_cast<int32_t>(bits(me, 26, 35));
    if (ew != 0 && ns != 0) {  // 0: no velocity information
      const int32_t ve = west ? -(ew - 1) : ew - 1;
      const int32_t vn = south ? -(ns - 1) : ns - 1;
      // Rounded to whole knots: the plain root of small integers gives the same
      // knots as hypot, without its guards against overflow, which cost a lot.
      const double speed = std::min(std::sqrt(static_cast<double>(ve * ve + vn * vn)), 600.0);
      ac.GroundSpeed = roundNonNegative(speed);
      ac.Track = trackDegrees(ve, vn);
    }
  }

  const bool down = bit(me, 37);
  const int64_t vr = bits(me, 38, 46);
  if (vr != 0) ac.VerticalRate = down ? -(vr - 1) * 64 : (vr - 1) * 64;
  decodeVelocityFields(p, ac);
}

// The steps widen with speed. Codes 0 and 1 both return 0, so a caller has to look at the code
// itself to tell stopped from unknown.
double decodeGroundSpeed(uint32_t m) {
  if (m >= 2 && m <= 8) return 0.125 + 0.125 * (m - 2);
  if (m >= 9 && m <= 12) return 1.0 + 0.25 * (m - 9);
  if (m >= 13 && m <= 38) return 2.0 + 0.5 * (m - 13);
  if (m >= 39 && m <= 93) return 15.0 + (m - 39);
  if (m >= 94 && m <= 108) return 70.0 + 2.0 * (m - 94);
  if (m >= 109 && m <= 123) return 100.0 + 5.0 * (m - 109);
  if (m == 124) return 175.0;
  return 0.0;
}

void decodeSurfaceMovement(std::span<const uint8_t> p, Aircraft& ac) {
  ac.OnGround = true;
  decodePositionFields(p, ac);
  ac.GroundKnown = true;
  const auto me = MeField(p);
  const uint32_t movement = bits(me, 6, 12);
  if (movement >= 1 && movement <= 124) ac.GroundSpeed = roundNonNegative(decodeGroundSpeed(movement));
  if (bit(me, 13)) {  // track valid
    const uint32_t track = bits(me, 14, 20);
    ac.Track = roundNonNegative(360.0 * track / 128.0);
  }
}

}  // namespace corvane::modes
