// BaseStation (SBS) text lines, as programs of the field read them on port
// 30003: one "MSG" line of 22 comma-separated fields per frame, ended by
// CR LF.
//
//   MSG,3,1,1,4CA2D6,1,2024/05/01,12:00:00.250,2024/05/01,12:00:00.260,,38000,,,51.5,-0.1,,,,,,0
//
// Fields: 1 "MSG", 2 transmission type, 3 session, 4 aircraft and 6 flight
// IDs (always 1), 5 address, 7/8 date and time the frame was received, 9/10
// date and time the line was written (local time), 11 callsign, 12
// altitude (ft), 13 ground speed (kt), 14 track, 15/16 latitude and
// longitude, 17 vertical rate (ft/min), 18 squawk, 19 alert, 20 emergency,
// 21 SPI, 22 on ground (flags -1 for yes, 0 for no). A field the frame does
// not carry stays empty.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/common/time.h"
#include "internal/modes/aircraft.h"

namespace corvane::output {

// Transmission types.
enum class SbsType : int {
  kNone = 0,
  kIdentification = 1,        // DF17/18 type codes 1-4
  kSurfacePosition = 2,       // 5-8
  kAirbornePosition = 3,      // 9-18, 20-22
  kVelocity = 4,              // 19
  kSurveillanceAltitude = 5,  // DF4, DF20
  kSurveillanceIdentity = 6,  // DF5, DF21
  kAirToAir = 7,              // DF0, DF16
  kAllCall = 8,               // DF11
};

// The line type of a frame's payload; kNone for frames without one (other
// extended squitter type codes, other formats).
SbsType sbsType(std::span<const uint8_t> payload);

// The local date and time text of the latest second asked for, so that a
// run of lines costs one time-zone conversion a second. One per thread.
class SbsClock {
 public:
  // Appends "YYYY/MM/DD,HH:MM:SS.mmm" of `t` in local time.
  void Append(std::string& out, common::WallClock::time_point t);

 private:
  int64_t second_ = INT64_MIN;
  char text_[20] = {};  // "YYYY/MM/DD,HH:MM:SS"
};

// Appends the line of one merged frame: its payload, the record it decoded
// to, when it was received and when the line is written. False (and
// nothing appended) for a frame without a line.
bool AppendSbsLine(std::string& out, std::span<const uint8_t> payload, const modes::Aircraft& record,
                   common::WallClock::time_point received, common::WallClock::time_point logged, SbsClock& clock);

}  // namespace corvane::output
