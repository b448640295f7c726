// One simulated aircraft: who it is (fixed for the run) and where it is.
#pragma once

#include <cstdint>
#include <string>

#include "internal/sim/geo.h"

namespace corvane::sim {

enum class FlightKind { kAirliner, kHeavy, kLight, kRotorcraft, kGroundAircraft, kGroundVehicle };

struct Identity {
  uint32_t icao = 0;
  std::string callsign;     // up to 8 characters, no padding
  uint8_t type_code = 4;    // identification message set (1..4)
  uint8_t category = 0;     // emitter category within the set
  uint16_t squawk = 07000;  // four octal digits, as a number
  FlightKind kind = FlightKind::kAirliner;
  uint8_t nac_p = 9;
  uint8_t nac_v = 1;
  uint8_t sil = 3;
  double tx_power = 1.0;  // relative transmitter power
};

struct SimAircraft {
  Identity id;
  LatLon pos;
  double alt_ft = 0;         // barometric
  double geo_offset_ft = 0;  // GNSS height minus barometric altitude
  double speed_kt = 0;       // ground speed
  double track_deg = 0;
  double vrate_fpm = 0;
  double target_alt_ft = 0;  // what the crew selected
  double target_speed_kt = 0;
  double qnh_hpa = 1013.25;
  LatLon waypoint;
  double dwell_s = 0;  // time left before the next level change or taxi leg
  bool on_ground = false;
  double emergency_left_s = 0;   // > 0: squawking 7700
  double after_emergency_s = 0;  // > 0: the status message still says "no emergency"

  bool emergency() const { return emergency_left_s > 0; }
  uint16_t squawk() const { return emergency() ? 07700 : id.squawk; }
  // Emergency state of the aircraft status message: 1 general emergency.
  uint8_t emergency_state() const { return emergency() ? 1 : 0; }
  // The barometric setting the crew has set: standard above the transition altitude.
  double baro_setting() const { return alt_ft >= 6000 || target_alt_ft >= 6000 ? 1013.25 : qnh_hpa; }
};

}  // namespace corvane::sim
