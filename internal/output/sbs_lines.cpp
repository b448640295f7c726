/*
 * Turns one raw frame and the decoded aircraft record into a comma-separated MSG line of 22
 * fields. AppendSbsLine asks sbsType for the message type, writes the six leading fields, lets
 * SbsClock add the two timestamps as date and time, then gathers what this type may report and
 * writes the last twelve fields in fixed order. A value the type does not carry stays empty but
 * keeps its comma, so positions never shift.
 */
#include "internal/output/sbs_lines.h"

#include <time.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "internal/modes/fields.h"

namespace corvane::output {
namespace {

constexpr std::string_view kYes = "-1";
constexpr std::string_view kNo = "0";

// Flags of one line; empty where the frame does not say.
struct Flags {
  std::string_view alert, emergency, spi, ground;
};

// The flight status of DF4/5/20/21 (first byte, bits 6-8).
Flags flightStatus(std::span<const uint8_t> p) {
  // The low three bits select the row: 0x2A is DF5 with status 2, giving alert yes, SPI no and
  // ground no. Values 6 and 7 leave all flags empty, and emergency is left to the caller.
  switch (p[0] & 7) {
    case 0: return {kNo, {}, kNo, kNo};
    case 1: return {kNo, {}, kNo, kYes};
    case 2: return {kYes, {}, kNo, kNo};
    case 3: return {kYes, {}, kNo, kYes};
    case 4: return {kYes, {}, kYes, {}};  // airborne or on the ground
    case 5: return {kNo, {}, kYes, {}};
    default: return {};
  }
}

bool emergencySquawk(std::string_view squawk) { return squawk == "7500" || squawk == "7600" || squawk == "7700"; }

// Formats into a small buffer and appends it whole: cheaper than growing
// the string a character at a time.
template <typename... Args>
void appendf(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  char buf[64];
  const auto r = fmt::format_to_n(buf, sizeof buf, format, std::forward<Args>(args)...);
  // r.size is the full length the text would have, even when it was cut at the buffer's end, so it
  // is capped before the copy. The longest position, "-90.00000,-180.00000,", takes 21 characters.
  out.append(buf, std::min(r.size, sizeof buf));
}

void appendInt(std::string& out, int64_t v) {
  const fmt::format_int text(v);
  out.append(text.data(), text.size());
}

}  // namespace

SbsType sbsType(std::span<const uint8_t> p) {
  // Seven bytes is the short frame; the extended formats below need all 14.
  if (p.size() < 7) return SbsType::kNone;
  // The top five bits are the format: 0x5D gives 11, an all-call reply, and 0x8D gives 17.
  switch (p[0] >> 3) {
    case 0:
    case 16: return SbsType::kAirToAir;
    case 4:
    case 20: return SbsType::kSurveillanceAltitude;
    case 5:
    case 21: return SbsType::kSurveillanceIdentity;
    case 11: return SbsType::kAllCall;
    case 17:
    case 18: {
      if (p.size() < 14) return SbsType::kNone;
      // The type code is the top five bits of the fifth byte: 0x20 gives 4, an identification.
      // Codes 0 and 23 to 31 produce no line.
      const uint32_t tc = p[4] >> 3;
      if (tc >= 1 && tc <= 4) return SbsType::kIdentification;
      if (tc >= 5 && tc <= 8) return SbsType::kSurfacePosition;
      if ((tc >= 9 && tc <= 18) || (tc >= 20 && tc <= 22)) return SbsType::kAirbornePosition;
      if (tc == 19) return SbsType::kVelocity;
      return SbsType::kNone;
    }
    default: return SbsType::kNone;
  }
}

void SbsClock::Append(std::string& out, common::WallClock::time_point t) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t second = ms / 1000;
  int64_t milli = ms % 1000;
  // Division rounds toward zero, so times before the epoch need a step down: -1 ms becomes second
  // -1 and milli 999.
  if (milli < 0) {
    milli += 1000;
    --second;
  }
  // The local-time conversion runs only when the second changes; other calls reuse text_. That
  // cache is plain state, so one clock must not be used by two threads at once.
  if (second != second_) {
    const time_t tt = static_cast<time_t>(second);
    std::tm tm{};
    localtime_r(&tt, &tm);
    // The comma inside the pattern splits date and time into two fields. With a four-digit year
    // the text is 19 characters long.
    fmt::format_to_n(text_, sizeof text_, "{:04d}/{:02d}/{:02d},{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    second_ = second;
  }
  out.append(text_, sizeof text_ - 1);
  // Three digits with leading zeros: 47 ms becomes ".047".
  const char frac[4] = {'.', static_cast<char>('0' + milli / 100), static_cast<char>('0' + milli / 10 % 10),
                        static_cast<char>('0' + milli % 10)};
  out.append(frac, sizeof frac);
}

bool AppendSbsLine(std::string& out, std::span<const uint8_t> p, const modes::Aircraft& a,
                   common::WallClock::time_point received, common::WallClock::time_point logged, SbsClock& clock) {
  const SbsType type = sbsType(p);
  // Returns before anything is appended, so a frame without a message type leaves `out` as it was.
  if (type == SbsType::kNone) return false;
  // The mask keeps the address to 24 bits, so it is exactly six hex digits.
  appendf(out, "MSG,{},1,1,{:06X},1,", static_cast<int>(type), a.ICAO24 & 0xFFFFFF);
  clock.Append(out, received);
  out.push_back(',');
  clock.Append(out, logged);
  out.push_back(',');

  // Fields 11 to 22, each followed by its comma (the last by the line end).
  std::string_view callsign;
  int64_t altitude = 0;
  bool speed = false, position = false;
  std::optional<int64_t> rate;
  std::string_view squawk;
  Flags flags;
  switch (type) {
    case SbsType::kIdentification:
      callsign = a.Callsign;
      while (!callsign.empty() && callsign.back() == ' ') callsign.remove_suffix(1);
      break;
    case SbsType::kSurfacePosition:
      // Both zero counts as unknown and leaves both fields empty. If either is set both are
      // written, so a speed of 0 with track 90 gives "0,90".
      speed = a.GroundSpeed != 0 || a.Track != 0;
      position = a.HasPosition();
      flags.ground = kYes;
      break;
    case SbsType::kAirbornePosition:
      altitude = a.Altitude;
      position = a.HasPosition();
      flags.ground = kNo;
      break;
    case SbsType::kVelocity:
      speed = a.GroundSpeed != 0 || a.Track != 0;
      // GeomRate is used only where BaroRate is not set.
      rate = a.Extended.BaroRate ? a.Extended.BaroRate : a.Extended.GeomRate;
      break;
    case SbsType::kSurveillanceAltitude:
      altitude = a.Altitude;
      flags = flightStatus(p);
      break;
    case SbsType::kSurveillanceIdentity:
      squawk = a.Squawk;
      flags = flightStatus(p);
      // Set after flightStatus, which replaces the whole struct. Squawk 7700 gives "-1", while
      // 1200 or an empty one gives "0".
      flags.emergency = emergencySquawk(squawk) ? kYes : kNo;
      break;
    case SbsType::kAirToAir:
      // The record has no altitude for these formats; the frame carries it
      // where DF4 does. VS (first byte, bit 6) says on the ground.
      altitude = a.Altitude != 0 ? a.Altitude : modes::decodeAltitudeBits(modes::surveillanceCode13(p));
      flags.ground = (p[0] & 0x04) ? kYes : kNo;
      break;
    case SbsType::kAllCall:
      // The capability field says ground (4) or airborne (5).
      if ((p[0] & 7) == 4) flags.ground = kYes;
      // 0x5D carries capability 5, so the last field reads "0"; values other than 4 and 5 leave it
      // empty.
      if ((p[0] & 7) == 5) flags.ground = kNo;
      break;
    default: break;
  }
  // For an all-call reply from an airborne aircraft everything up to the last field is empty, so
  // this part writes eleven commas and then "0".
  out.append(callsign);
  out.push_back(',');
  // Zero stands for no altitude here, so an altitude of exactly 0 is left empty too.
  if (altitude != 0) appendInt(out, altitude);
  out.push_back(',');
  if (speed) appendInt(out, a.GroundSpeed);
  out.push_back(',');
  if (speed) appendInt(out, a.Track);
  out.push_back(',');
  if (position) appendf(out, "{:.5f},{:.5f},", a.Latitude, a.Longitude);
  // Two commas stand in for latitude and longitude, matching the two that the pattern above
  // writes.
  if (!position) out.append(",,");
  // Unlike altitude, the rate is an optional, so a rate of 0 that is set is written.
  if (rate) appendInt(out, *rate);
  out.push_back(',');
  out.append(squawk);
  out.push_back(',');
  out.append(flags.alert);
  out.push_back(',');
  out.append(flags.emergency);
  out.push_back(',');
  out.append(flags.spi);
  out.push_back(',');
  out.append(flags.ground);
  out.append("\r\n");
  return true;
}

}  // namespace corvane::output
