// Aircraft: what one decoded frame says about one address; also the merged
// values inside the merger's AircraftState.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::modes {

struct Aircraft {
  uint32_t ICAO24 = 0;
  std::string Callsign{};
  double Latitude = 0;
  double Longitude = 0;
  int64_t Altitude = 0;      // feet
  int64_t BaroAltitude = 0;  // feet
  int64_t GeomAltitude = 0;  // feet
  int64_t VerticalRate = 0;  // feet per minute, climbing positive
  int64_t GroundSpeed = 0;   // knots
  int64_t Track = 0;         // degrees from true north
  int64_t Heading = 0;       // degrees
  std::string Category{};
  std::string Squawk{};  // four octal digits
  std::string Emergency{};
  bool OnGround = false;
  bool Alert = false;
  bool SPI = false;
  uint8_t NACp = 0;
  uint8_t NACv = 0;
  uint8_t SIL = 0;
  int64_t SelectedAltitude = 0;  // feet
  double SelectedHeading = 0;    // degrees
  double BaroSetting = 0;        // hectopascals

  friend bool operator==(const Aircraft&, const Aircraft&) = default;
};

}  // namespace corvane::modes
