#include "internal/sim/encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "internal/beast/crc.h"
#include "internal/sim/codes.h"
#include "internal/sim/cpr.h"

namespace corvane::sim {
namespace {

// `value` placed at ME bits first..last (1-based, bit 1 the most significant
// bit of the 56-bit message field).
constexpr uint64_t Me(uint64_t value, int first, int last) {
  const int width = last - first + 1;
  return (value & ((uint64_t{1} << width) - 1)) << (56 - last);
}

double NormalizeDegrees(double deg) {
  deg = std::fmod(deg, 360.0);
  return deg < 0 ? deg + 360.0 : deg;
}

beast::Payload Short(std::array<uint8_t, 7> bytes) { return beast::Payload(bytes); }

// What a decoder makes of east/north components of whole knots.
VelocityReadback ReadVelocity(int ve, int vn) {
  double speed = std::min(std::sqrt(double(ve) * ve + double(vn) * vn), 600.0);
  double track = std::atan2(ve, vn) * 180.0 / std::numbers::pi;
  if (track < 0) track += 360.0;
  return {static_cast<int>(std::lround(speed)), static_cast<int>(std::lround(track))};
}

}  // namespace

beast::Payload EncodeExtendedSquitter(uint32_t icao, uint8_t ca, uint64_t me) {
  std::array<uint8_t, 14> b{};
  b[0] = static_cast<uint8_t>(17 << 3 | (ca & 7));  // DF 17, CA
  b[1] = static_cast<uint8_t>(icao >> 16);          // AA
  b[2] = static_cast<uint8_t>(icao >> 8);
  b[3] = static_cast<uint8_t>(icao);
  for (int i = 0; i < 7; ++i) b[4 + i] = static_cast<uint8_t>(me >> (48 - 8 * i));  // ME
  beast::SetParity(b, 0);
  return beast::Payload(b);
}

beast::Payload EncodeIdentification(uint32_t icao, uint8_t ca, const Identification& m) {
  uint64_t me = Me(m.type_code, 1, 5) | Me(m.category, 6, 8);
  for (int i = 0; i < 8; ++i) {
    const char c = i < static_cast<int>(m.callsign.size()) ? m.callsign[i] : ' ';
    me |= Me(CallsignCharCode(c), 9 + 6 * i, 14 + 6 * i);  // character i
  }
  return EncodeExtendedSquitter(icao, ca, me);
}

beast::Payload EncodeAirbornePosition(uint32_t icao, uint8_t ca, const AirbornePosition& m) {
  const CprFields cpr = EncodeCpr(m.lat, m.lon, m.odd, CprKind::kAirborne);
  const uint64_t me = Me(m.type_code, 1, 5) |                     // type code
                      Me(m.surveillance_status, 6, 7) |           // SS
                      Me(0, 8, 8) |                               // NIC supplement B
                      Me(AltitudeCode12(m.altitude_ft), 9, 20) |  // altitude
                      Me(0, 21, 21) |                             // T: not UTC-synchronised
                      Me(cpr.odd ? 1 : 0, 22, 22) |               // F: CPR format
                      Me(cpr.lat, 23, 39) | Me(cpr.lon, 40, 56);
  return EncodeExtendedSquitter(icao, ca, me);
}

beast::Payload EncodeSurfacePosition(uint32_t icao, uint8_t ca, const SurfacePosition& m) {
  const CprFields cpr = EncodeCpr(m.lat, m.lon, m.odd, CprKind::kSurface);
  const uint64_t track = static_cast<uint64_t>(std::lround(NormalizeDegrees(m.track_deg) * 128.0 / 360.0)) & 0x7F;
  const uint64_t me = Me(m.type_code, 1, 5) |                       // type code
                      Me(MovementCode(m.ground_speed_kt), 6, 12) |  // movement
                      Me(m.track_valid ? 1 : 0, 13, 13) |           // track status
                      Me(m.track_valid ? track : 0, 14, 20) |       // ground track
                      Me(0, 21, 21) |                               // T
                      Me(cpr.odd ? 1 : 0, 22, 22) |                 // F
                      Me(cpr.lat, 23, 39) | Me(cpr.lon, 40, 56);
  return EncodeExtendedSquitter(icao, ca, me);
}

VelocityReadback VelocityTarget(double ground_speed_kt, double track_deg) {
  return {static_cast<int>(std::lround(std::min(ground_speed_kt, 600.0))),
          static_cast<int>(std::lround(NormalizeDegrees(track_deg)))};
}

beast::Payload EncodeVelocity(uint32_t icao, uint8_t ca, const Velocity& m) {
  // Components in whole knots; of the grid points around the true vector take
  // one that reads back as the target speed and track, else the nearest.
  const double rad = NormalizeDegrees(m.track_deg) * std::numbers::pi / 180.0;
  const double fe = m.ground_speed_kt * std::sin(rad), fn = m.ground_speed_kt * std::cos(rad);
  const VelocityReadback want = VelocityTarget(m.ground_speed_kt, m.track_deg);
  int best_e = static_cast<int>(std::lround(fe)), best_n = static_cast<int>(std::lround(fn));
  double best_score = 1e18;
  for (int de = -3; de <= 3; ++de) {
    for (int dn = -3; dn <= 3; ++dn) {
      const int e = static_cast<int>(std::lround(fe)) + de, n = static_cast<int>(std::lround(fn)) + dn;
      const VelocityReadback got = ReadVelocity(e, n);
      const bool track_ok = got.track == want.track || (got.track % 360 == want.track % 360);
      const double score =
          (got.ground_speed == want.ground_speed ? 0 : 1000) + (track_ok ? 0 : 1000) + std::hypot(e - fe, n - fn);
      if (score < best_score) best_score = score, best_e = e, best_n = n;
    }
  }
  const uint64_t ew = std::min(std::abs(best_e) + 1, 1023), ns = std::min(std::abs(best_n) + 1, 1023);
  const uint64_t vr = std::min(static_cast<int>(std::lround(std::abs(m.vertical_rate_fpm) / 64.0)) + 1, 511);
  const uint64_t diff = std::min(static_cast<int>(std::lround(std::abs(m.geo_minus_baro_ft) / 25.0)) + 1, 127);
  const uint64_t me = Me(19, 1, 5) | Me(1, 6, 8) |                       // type code, subtype 1 (ground speed)
                      Me(0, 9, 9) | Me(0, 10, 10) |                      // intent change, IFR capability
                      Me(m.nac_v, 11, 13) |                              // NACv
                      Me(best_e < 0 ? 1 : 0, 14, 14) | Me(ew, 15, 24) |  // east-west: sign (west), speed + 1
                      Me(best_n < 0 ? 1 : 0, 25, 25) | Me(ns, 26, 35) |  // north-south: sign (south), speed + 1
                      Me(1, 36, 36) |                                    // vertical rate source: barometric
                      Me(m.vertical_rate_fpm < 0 && vr > 1 ? 1 : 0, 37, 37) |
                      Me(vr, 38, 46) |                                                 // sign (down), rate/64 + 1
                      Me(m.geo_minus_baro_ft < 0 ? 1 : 0, 49, 49) | Me(diff, 50, 56);  // GNSS minus baro
  return EncodeExtendedSquitter(icao, ca, me);
}

beast::Payload EncodeTargetState(uint32_t icao, uint8_t ca, const TargetState& m) {
  const uint64_t alt = m.selected_altitude_ft > 0 ? std::lround(m.selected_altitude_ft / 32.0) + 1 : 0;
  const uint64_t baro = m.baro_setting_hpa > 0 ? std::lround((m.baro_setting_hpa - 800.0) / 0.8) + 1 : 0;
  const uint64_t hdg = std::lround(NormalizeDegrees(m.selected_heading_deg) * 256.0 / 180.0) & 0x1FF;
  const uint64_t me = Me(29, 1, 5) | Me(1, 6, 7) | Me(0, 8, 8) |   // type code, subtype 1, SIL supplement
                      Me(0, 9, 9) |                                // selected altitude from MCP/FCU
                      Me(std::min<uint64_t>(alt, 2047), 10, 20) |  // selected altitude/32 + 1
                      Me(std::min<uint64_t>(baro, 511), 21, 29) |  // (QNH - 800)/0.8 + 1
                      Me(m.heading_valid ? 1 : 0, 30, 30) | Me(m.heading_valid ? hdg : 0, 31, 39) |
                      Me(m.nac_p, 40, 43) | Me(1, 44, 44) |                                // NACp, NIC baro
                      Me(m.sil, 45, 46) |                                                  // SIL
                      Me(1, 47, 47) |                                                      // mode bits valid
                      Me(m.autopilot ? 1 : 0, 48, 48) | Me(m.autopilot ? 1 : 0, 49, 49) |  // autopilot, VNAV
                      Me(0, 50, 50) | Me(0, 52, 52) | Me(1, 53, 53) |  // altitude hold, approach, TCAS
                      Me(m.autopilot ? 1 : 0, 54, 54);                 // LNAV
  return EncodeExtendedSquitter(icao, ca, me);
}

beast::Payload EncodeOperationalStatus(uint32_t icao, uint8_t ca, const OperationalStatus& m) {
  uint64_t me = Me(31, 1, 5) | Me(m.surface ? 1 : 0, 6, 8);  // type code, subtype
  if (m.surface) {
    me |= Me(0, 9, 20) | Me(0x5, 21, 24);  // capability class, length/width code
  } else {
    me |= Me(1, 11, 11) | Me(1, 12, 12);  // TCAS operational, 1090ES in
  }
  me |= Me(m.version, 41, 43) |          // ADS-B version
        Me(0, 44, 44) |                  // NIC supplement A
        Me(m.nac_p, 45, 48) |            // NACp
        Me(m.surface ? 0 : 2, 49, 50) |  // GVA (airborne only)
        Me(m.sil, 51, 52) |              // SIL
        Me(m.surface ? 0 : 1, 53, 53) |  // NIC baro / track-heading
        Me(0, 54, 54) | Me(0, 55, 55);   // HRD true north, SIL per hour
  return EncodeExtendedSquitter(icao, ca, me);
}

beast::Payload EncodeEmergencyStatus(uint32_t icao, uint8_t ca, const EmergencyStatus& m) {
  const uint64_t me = Me(28, 1, 5) | Me(1, 6, 8) |               // type code, subtype 1
                      Me(m.state, 9, 11) |                       // emergency state
                      Me(SquawkCode13(m.squawk_octal), 12, 24);  // mode A code
  return EncodeExtendedSquitter(icao, ca, me);
}

beast::Payload EncodeAltitudeReply(uint32_t icao, uint8_t flight_status, int altitude_ft) {
  const uint16_t ac = AltitudeCode13(altitude_ft);
  std::array<uint8_t, 7> b{};
  b[0] = static_cast<uint8_t>(4 << 3 | (flight_status & 7));  // DF 4, FS
  b[1] = 0;                                                   // DR 0, UM 0
  b[2] = static_cast<uint8_t>(ac >> 8 & 0x1F);                // AC bits 12-8
  b[3] = static_cast<uint8_t>(ac);                            // AC bits 7-0
  beast::SetParity(b, icao);
  return Short(b);
}

beast::Payload EncodeIdentityReply(uint32_t icao, uint8_t flight_status, uint16_t squawk_octal) {
  const uint16_t id = SquawkCode13(squawk_octal);
  std::array<uint8_t, 7> b{};
  b[0] = static_cast<uint8_t>(5 << 3 | (flight_status & 7));  // DF 5, FS
  b[1] = 0;                                                   // DR 0, UM 0
  b[2] = static_cast<uint8_t>(id >> 8 & 0x1F);                // ID bits 12-8
  b[3] = static_cast<uint8_t>(id);                            // ID bits 7-0
  beast::SetParity(b, icao);
  return Short(b);
}

beast::Payload EncodeAllCallReply(uint32_t icao, uint8_t ca) {
  std::array<uint8_t, 7> b{};
  b[0] = static_cast<uint8_t>(11 << 3 | (ca & 7));  // DF 11, CA
  b[1] = static_cast<uint8_t>(icao >> 16);          // AA
  b[2] = static_cast<uint8_t>(icao >> 8);
  b[3] = static_cast<uint8_t>(icao);
  beast::SetParity(b, 0);  // interrogator code 0: acquisition squitter
  return Short(b);
}

int QuantizeVerticalRate(int fpm) {
  const int steps = std::min(static_cast<int>(std::lround(std::abs(fpm) / 64.0)), 510);
  return fpm < 0 ? -64 * steps : 64 * steps;
}

int QuantizeSelectedAltitude(int ft) { return ft > 0 ? 32 * static_cast<int>(std::lround(ft / 32.0)) : 0; }

double QuantizeBaroSetting(double hpa) {
  return hpa > 0 ? 800.0 + 0.8 * static_cast<double>(std::lround((hpa - 800.0) / 0.8)) : 0;
}

int QuantizeSurfaceTrack(double deg) {
  const long t = std::lround(NormalizeDegrees(deg) * 128.0 / 360.0) & 0x7F;
  return static_cast<int>(std::lround(360.0 * t / 128.0));
}

}  // namespace corvane::sim
