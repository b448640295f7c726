/*
 * Turns the message field of extended squitters into values on the Aircraft passed in. The
 * decoders keep no state of their own, and the payload must be long enough to hold the whole
 * message field. Raw values that mean "no information" mostly leave the target field as it was.
 * Target state, operational status, velocity and surface movement also hand the same payload to a
 * companion function that fills the Extended fields.
 */
#include "internal/modes/squitter.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

namespace corvane::modes {
namespace {

// Indexed by the six-bit character code: 1 is A, 26 is Z, 32 the blank, 48 to 57 the digits. A #
// marks a code without a character, and 64 entries keep every six-bit index in range.
constexpr std::string_view kCallsignAlphabet = "#ABCDEFGHIJKLMNOPQRSTUVWXYZ##### ###############0123456789######";
static_assert(kCallsignAlphabet.size() == 64);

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
    // Raw 1 means 0 knots, so one is taken off each component. If either is missing, speed and
    // track both stay as they were.
    if (ew != 0 && ns != 0) {  // 0: no velocity information
      const double ve = west ? -(ew - 1) : ew - 1;
      const double vn = south ? -(ns - 1) : ns - 1;
      const double speed = std::min(std::hypot(ve, vn), 600.0);
      // East goes first to get the angle clockwise from north: 100 knots due west gives -90, which
      // becomes 270.
      double track = std::atan2(ve, vn) * 180.0 / std::numbers::pi;
      if (track < 0) track += 360.0;
      ac.GroundSpeed = std::llround(speed);
      ac.Track = std::llround(track);
    }
  }

  const bool down = bit(me, 37);
  const int64_t vr = bits(me, 38, 46);
  // Raw 11 with the down bit set gives -640.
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
  if (movement >= 1 && movement <= 124) ac.GroundSpeed = std::llround(decodeGroundSpeed(movement));
  if (bit(me, 13)) {  // track valid
    const uint32_t track = bits(me, 14, 20);
    // Seven bits in steps of 2.8125 degrees: 32 gives 90, and the top value 127 rounds to 357.
    ac.Track = std::llround(360.0 * track / 128.0);
  }
}

}  // namespace corvane::modes
