// Frame builders for the decoder's tests: hex text, DF17 squitters with a
// correct parity, surveillance replies with the address in the parity.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "internal/modes/aircraft.h"
#include "internal/beast/crc.h"

namespace corvane::modes::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Appends the 3 parity bytes: the CRC of the bytes so far, exclusive-or `overlay`.
inline Bytes WithParity(Bytes b, uint32_t overlay = 0) {
  const uint32_t p = beast::ModeSChecksum(b) ^ overlay;
  b.push_back(static_cast<uint8_t>(p >> 16));
  b.push_back(static_cast<uint8_t>(p >> 8));
  b.push_back(static_cast<uint8_t>(p));
  return b;
}

// A DF17 frame from the address and the 7 ME bytes.
inline Bytes Squitter(uint32_t icao, const Bytes& me, uint8_t first = 0x8D) {
  Bytes b{first, static_cast<uint8_t>(icao >> 16), static_cast<uint8_t>(icao >> 8), static_cast<uint8_t>(icao)};
  b.insert(b.end(), me.begin(), me.end());
  return WithParity(b);
}

// DF 4/5/20/21 with a 13-bit altitude or identity code; the parity carries the address.
inline Bytes Surveillance(uint32_t df, uint32_t code13, uint32_t icao, uint32_t fs = 0) {
  Bytes b{static_cast<uint8_t>((df << 3) | fs), 0, static_cast<uint8_t>((code13 >> 8) & 0x1F),
          static_cast<uint8_t>(code13)};
  if (df >= 16) b.resize(11, 0);
  return WithParity(b, icao);
}

// 13-bit altitude code with Q set for N 25-foot steps above -1000 ft.
constexpr uint32_t QAltitudeCode(uint32_t n) { return ((n & 0x7E0) << 2) | ((n & 0x10) << 1) | 0x10 | (n & 0xF); }

// 13-bit identity code of the octal digits A B C D
// (C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4 from bit 12 down).
constexpr uint32_t IdentityCode(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  auto at = [](uint32_t digit, int bit1, int bit2, int bit4) {
    return ((digit & 1) << bit1) | (((digit >> 1) & 1) << bit2) | (((digit >> 2) & 1) << bit4);
  };
  return at(a, 11, 9, 7) | at(b, 5, 3, 1) | at(c, 12, 10, 8) | at(d, 4, 2, 0);
}

// ME of an airborne position: type code, 12-bit altitude, format, CPR fields.
inline Bytes AirborneME(uint32_t tc, uint32_t alt12, bool odd, uint32_t lat17, uint32_t lon17) {
  return {static_cast<uint8_t>(tc << 3),
          static_cast<uint8_t>(alt12 >> 4),
          static_cast<uint8_t>(((alt12 & 0xF) << 4) | (odd ? 0x04 : 0) | (lat17 >> 15)),
          static_cast<uint8_t>(lat17 >> 7),
          static_cast<uint8_t>(((lat17 & 0x7F) << 1) | (lon17 >> 16)),
          static_cast<uint8_t>(lon17 >> 8),
          static_cast<uint8_t>(lon17)};
}

// ME of a surface position.
inline Bytes SurfaceME(uint32_t tc, uint32_t movement, bool trackValid, uint32_t track7, bool odd, uint32_t lat17,
                       uint32_t lon17) {
  return {static_cast<uint8_t>((tc << 3) | (movement >> 4)),
          static_cast<uint8_t>(((movement & 0xF) << 4) | (trackValid ? 0x08 : 0) | (track7 >> 4)),
          static_cast<uint8_t>(((track7 & 0xF) << 4) | (odd ? 0x04 : 0) | (lat17 >> 15)),
          static_cast<uint8_t>(lat17 >> 7),
          static_cast<uint8_t>(((lat17 & 0x7F) << 1) | (lon17 >> 16)),
          static_cast<uint8_t>(lon17 >> 8),
          static_cast<uint8_t>(lon17)};
}

// ME of an airborne velocity message.
struct Velocity {
  uint32_t subtype = 1;
  uint32_t nacv = 0;
  bool west = false;
  uint32_t ew = 0;
  bool south = false;
  uint32_t ns = 0;
  bool down = false;
  uint32_t vr = 0;
};
inline Bytes VelocityME(const Velocity& v) {
  return {static_cast<uint8_t>((19 << 3) | v.subtype),
          static_cast<uint8_t>((v.nacv << 3) | (v.west ? 0x04 : 0) | (v.ew >> 8)),
          static_cast<uint8_t>(v.ew),
          static_cast<uint8_t>((v.south ? 0x80 : 0) | (v.ns >> 3)),
          static_cast<uint8_t>(((v.ns & 7) << 5) | (v.down ? 0x08 : 0) | (v.vr >> 6)),
          static_cast<uint8_t>((v.vr & 0x3F) << 2),
          0};
}

// The 7 ME bytes from fields given as the standard's tables give them:
// {first ME bit, last ME bit, value}, ME bit 1 the most significant.
struct MEField {
  int first;
  int last;
  uint64_t value;
};
inline Bytes ME(std::initializer_list<MEField> fields) {
  uint64_t me = 0;
  for (const MEField& f : fields) {
    const int width = f.last - f.first + 1;
    const uint64_t mask = ((uint64_t{1} << width) - 1) << (56 - f.last);
    me = (me & ~mask) | ((f.value << (56 - f.last)) & mask);
  }
  Bytes out(7);
  for (int i = 0; i < 7; ++i) out[i] = static_cast<uint8_t>(me >> (48 - 8 * i));
  return out;
}

// A DF18 frame with control field `cf`.
inline Bytes Squitter18(uint32_t cf, uint32_t address, const Bytes& me) {
  return Squitter(address, me, static_cast<uint8_t>((18 << 3) | cf));
}

// A DF11 all-call reply (interrogator code 0, so a clean parity: it verifies
// `icao` for the replies that hide their address in the parity).
inline Bytes AllCall(uint32_t icao, uint32_t ca = 5) {
  return WithParity({static_cast<uint8_t>((11 << 3) | ca), static_cast<uint8_t>(icao >> 16),
                     static_cast<uint8_t>(icao >> 8), static_cast<uint8_t>(icao)});
}

}  // namespace corvane::modes::testing

namespace corvane::modes {

// Readable records in test failures.
inline void PrintTo(const Aircraft& a, std::ostream* os) {
  *os << fmt::format(
      "{{ICAO24={:06X} Callsign='{}' Lat={:.6f} Lon={:.6f} Alt={} VR={} GS={} Track={} Cat='{}' "
      "Squawk='{}' Emg='{}' OnGround={} Alert={} SPI={} GroundKnown={} StatusKnown={} NACp={} NACv={} SIL={} SelAlt={} "
      "Baro={:.1f}}}",
      a.ICAO24, a.Callsign, a.Latitude, a.Longitude, a.Altitude, a.VerticalRate, a.GroundSpeed, a.Track, a.Category,
      a.Squawk, a.Emergency, a.OnGround, a.Alert, a.SPI, a.GroundKnown, a.StatusKnown, a.NACp, a.NACv, a.SIL,
      a.SelectedAltitude, a.BaroSetting);
}

}  // namespace corvane::modes
