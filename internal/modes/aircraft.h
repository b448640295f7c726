// Aircraft: what one decoded frame says about one address; also the merged
// values inside the merger's AircraftState.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::modes {

// The kind of frame and address that carried a record, best first (readsb's
// order of preference); kNone for a record that says nothing of it.
enum class AddressType : uint8_t {
  kNone,
  kAdsbICAO,      // DF17
  kAdsbICAONT,    // DF18 CF0: a non-transponder device with an ICAO address
  kAdsrICAO,      // DF18 CF6 rebroadcast, ICAO address
  kTisbICAO,      // DF18 CF2 traffic information, ICAO address
  kModeS,         // any other reply of a transponder
  kAdsbOther,     // DF18 CF1: a non-ICAO (anonymous) address
  kAdsrOther,     // DF18 CF6, non-ICAO address
  kTisbOther,     // DF18 CF3 (coarse, its address kind not read) and CF5
  kTisbTrackfile  // DF18 CF2 with a track file number for an address (IMF set)
};

// SIL's basis (operational and target state messages, version 2).
enum class SILType : uint8_t { kUnknown, kPerHour, kPerSample };

// Engaged modes of a target state message, as bits.
enum NavMode : uint8_t {
  kNavAutopilot = 1,
  kNavVNAV = 2,
  kNavAltHold = 4,
  kNavApproach = 8,
  kNavLNAV = 16,
  kNavTCAS = 32,
};

// What the readsb-style outputs show beyond the core of a record (below).
// Each is present only when a frame carried it, so that zero stays a value.
struct ExtendedFields {
  AddressType Type = AddressType::kNone;
  uint8_t PositionTypeCode = 0;           // of an airborne or surface position message
  std::optional<bool> NICB{};             // NIC supplement B of an airborne position
  std::optional<uint8_t> Version{};       // ADS-B version (operational status)
  std::optional<bool> NICA{};             // NIC supplement A (operational status)
  std::optional<bool> NICC{};             // NIC supplement C (surface operational status)
  std::optional<uint8_t> ReportedNACp{};  // as sent; Aircraft::NACp keeps the highest
  std::optional<uint8_t> ReportedNACv{};  // as sent; Aircraft::NACv keeps the highest
  std::optional<uint8_t> ReportedSIL{};   // as sent; Aircraft::SIL keeps the highest
  std::optional<SILType> SILBasis{};
  std::optional<uint8_t> NICBaro{};
  std::optional<uint8_t> GVA{};
  std::optional<uint8_t> SDA{};
  std::optional<int64_t> GeomDelta{};       // feet, GNSS height minus barometric altitude
  std::optional<int64_t> BaroRate{};        // feet per minute, from the barometric source
  std::optional<int64_t> GeomRate{};        // feet per minute, from the GNSS source
  std::optional<int64_t> IAS{};             // knots
  std::optional<int64_t> TAS{};             // knots
  std::optional<double> MagHeading{};       // degrees (airspeed velocity messages)
  std::optional<int64_t> NavAltitudeMCP{};  // feet, selected on the MCP/FCU
  std::optional<int64_t> NavAltitudeFMS{};  // feet, selected in the FMS
  std::optional<double> NavQNH{};           // hectopascals
  std::optional<double> NavHeading{};       // degrees, selected
  std::optional<uint8_t> NavModes{};        // NavMode bits

  friend bool operator==(const ExtendedFields&, const ExtendedFields&) = default;
};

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
  // Whether this record says anything about OnGround, and about Alert and SPI
  // (a reply's flight status gives both). A merge takes only what is said.
  bool GroundKnown = false;
  bool StatusKnown = false;
  uint8_t NACp = 0;
  uint8_t NACv = 0;
  uint8_t SIL = 0;
  int64_t SelectedAltitude = 0;  // feet
  double SelectedHeading = 0;    // degrees
  double BaroSetting = 0;        // hectopascals

  ExtendedFields Extended{};

  // 0 is "none" for each coordinate: a position needs both.
  bool HasPosition() const { return Latitude != 0 && Longitude != 0; }

  friend bool operator==(const Aircraft&, const Aircraft&) = default;
};

}  // namespace corvane::modes
