// Mode S replies and ADS-B extended squitters as a transponder sends them:
// each encoder returns the finished payload with its parity.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/beast/message.h"

namespace corvane::sim {

// Transponder capability (CA) of DF11/DF17.
inline constexpr uint8_t kCapabilityGround = 4;
inline constexpr uint8_t kCapabilityAirborne = 5;

// Flight status (FS) of DF4/DF5.
inline constexpr uint8_t kStatusAirborne = 0;
inline constexpr uint8_t kStatusGround = 1;
inline constexpr uint8_t kStatusAlertAirborne = 2;
inline constexpr uint8_t kStatusAlertGround = 3;

struct Identification {
  uint8_t type_code = 4;      // 1..4: the category set
  uint8_t category = 0;       // 0..7
  std::string_view callsign;  // up to 8 characters, padded with blanks
};

struct AirbornePosition {
  uint8_t type_code = 11;  // 9..18: barometric altitude
  int altitude_ft = 0;
  double lat = 0;
  double lon = 0;
  bool odd = false;
  uint8_t surveillance_status = 0;  // 1 = permanent alert (emergency)
};

struct SurfacePosition {
  uint8_t type_code = 7;  // 5..8
  double ground_speed_kt = 0;
  bool track_valid = false;
  double track_deg = 0;
  double lat = 0;
  double lon = 0;
  bool odd = false;
};

struct Velocity {
  double ground_speed_kt = 0;  // over ground, at most 1021 per component
  double track_deg = 0;
  int vertical_rate_fpm = 0;
  uint8_t nac_v = 1;
  int geo_minus_baro_ft = 0;  // GNSS height above barometric altitude
};

struct TargetState {
  int selected_altitude_ft = 0;  // 0: not available
  double baro_setting_hpa = 0;   // 0: not available
  bool heading_valid = false;
  double selected_heading_deg = 0;
  uint8_t nac_p = 9;
  uint8_t sil = 3;
  bool autopilot = true;
};

struct OperationalStatus {
  bool surface = false;
  uint8_t version = 2;
  uint8_t nac_p = 9;
  uint8_t sil = 3;
};

struct EmergencyStatus {
  uint8_t state = 0;  // 0 none, 1 general, 2 medical, 3 fuel, 4 no comms, 5 unlawful, 6 downed
  uint16_t squawk_octal = 0;
};

// The velocity a decoder reads back: whole knots and degrees.
struct VelocityReadback {
  int ground_speed = 0;
  int track = 0;
};
// The whole-knot speed and whole-degree track that `EncodeVelocity` aims at
// and that its components reproduce exactly wherever the knot grid allows.
VelocityReadback VelocityTarget(double ground_speed_kt, double track_deg);

// DF17 messages.
beast::Payload EncodeIdentification(uint32_t icao, uint8_t ca, const Identification& m);
beast::Payload EncodeAirbornePosition(uint32_t icao, uint8_t ca, const AirbornePosition& m);
beast::Payload EncodeSurfacePosition(uint32_t icao, uint8_t ca, const SurfacePosition& m);
beast::Payload EncodeVelocity(uint32_t icao, uint8_t ca, const Velocity& m);
beast::Payload EncodeTargetState(uint32_t icao, uint8_t ca, const TargetState& m);
beast::Payload EncodeOperationalStatus(uint32_t icao, uint8_t ca, const OperationalStatus& m);
beast::Payload EncodeEmergencyStatus(uint32_t icao, uint8_t ca, const EmergencyStatus& m);
// Any 56-bit message field as a DF17 squitter.
beast::Payload EncodeExtendedSquitter(uint32_t icao, uint8_t ca, uint64_t me);

// Surveillance replies (7 bytes, address overlaid on the parity) and the
// all-call reply / acquisition squitter (interrogator code 0).
beast::Payload EncodeAltitudeReply(uint32_t icao, uint8_t flight_status, int altitude_ft);        // DF4
beast::Payload EncodeIdentityReply(uint32_t icao, uint8_t flight_status, uint16_t squawk_octal);  // DF5
beast::Payload EncodeAllCallReply(uint32_t icao, uint8_t ca);                                     // DF11

// The decoder's readings of the quantised fields, for checks.
int QuantizeVerticalRate(int fpm);
int QuantizeSelectedAltitude(int ft);
double QuantizeBaroSetting(double hpa);
int QuantizeSurfaceTrack(double deg);

}  // namespace corvane::sim
