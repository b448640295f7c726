// The encoder on its own: parity, field codes, and frames rebuilt byte for
// byte from the positions and codes of known real frames.
#include "internal/sim/encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/beast/crc.h"
#include "internal/sim/codes.h"
#include "internal/sim/cpr.h"

namespace corvane::sim {
namespace {

// Reads two digits per byte; an odd last digit is ignored, and stoul throws on a pair that does
// not start a hex number.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Bytes(const beast::Payload& p) { return {p.begin(), p.end()}; }

// Both frames start with 0x8D, binary 10001 101, which is DF 17 with CA 5. That format has no
// overlay, so the last three bytes must equal the CRC of the first eleven.
TEST(ChecksumTest, KnownFramesCarryTheirCrc) {
  for (const char* hex : {"8D40621D58C382D690C8AC2863A7", "8D4840D6202CC371C32CE0576098"}) {
    const auto b = Hex(hex);
    const uint32_t parity = uint32_t{b[11]} << 16 | uint32_t{b[12]} << 8 | b[13];
    EXPECT_EQ(beast::ModeSChecksum(std::span(b).first(11)), parity) << hex;
  }
}

TEST(EncoderTest, RebuildsKnownFrames) {
  // The even and odd positions that the fields of the two frames stand for.
  const double lat_even = 6.0 * (8 + 93000 / 131072.0), lon_even = 10.0 * (51372 / 131072.0);
  // An odd frame divides the circle into 59 latitude zones instead of 60 and, at this latitude,
  // into 35 longitude zones instead of 36. The fraction is the 17-bit field over 131072, so the
  // latitude is 360 / 59 * 8.5658, about 52.2658, close to the even frame's 52.2572.
  const double lat_odd = 360.0 / 59 * (8 + 74158 / 131072.0), lon_odd = 360.0 / 35 * (50194 / 131072.0);
  struct Case {
    const char* hex;
    beast::Payload got;
  } cases[] = {
      {"8D4840D6202CC371C32CE0576098",
       EncodeIdentification(0x4840D6, 5, {.type_code = 4, .category = 0, .callsign = "KLM1023"})},
      {"8D40621D58C382D690C8AC2863A7",
       EncodeAirbornePosition(0x40621D, 5, {.altitude_ft = 38000, .lat = lat_even, .lon = lon_even, .odd = false})},
      {"8D40621D58C386435CC412692AD6",
       EncodeAirbornePosition(0x40621D, 5, {.altitude_ft = 38000, .lat = lat_odd, .lon = lon_odd, .odd = true})},
  };
  for (const Case& c : cases) EXPECT_EQ(Bytes(c.got), Hex(c.hex)) << c.hex;
}

// These are the formats sent with overlay 0, so the trailing bytes are the bare CRC. The all-call
// reply has 7 bytes and the others 14, hence the indexing from the end.
TEST(EncoderTest, EveryFrameHasValidParity) {
  const std::vector<beast::Payload> frames = {
      EncodeIdentification(0xABCDEF, 5, {.type_code = 4, .category = 3, .callsign = "BAW123"}),
      EncodeAirbornePosition(0xABCDEF, 5, {.altitude_ft = 12000, .lat = 51.5, .lon = -0.4, .odd = true}),
      EncodeSurfacePosition(0xABCDEF, 4, {.ground_speed_kt = 12, .lat = 51.47, .lon = -0.46}),
      EncodeVelocity(0xABCDEF, 5, {.ground_speed_kt = 300, .track_deg = 45, .vertical_rate_fpm = -1200}),
      EncodeTargetState(0xABCDEF, 5, {.selected_altitude_ft = 36000, .baro_setting_hpa = 1013.25}),
      EncodeOperationalStatus(0xABCDEF, 5, {.nac_p = 10, .sil = 3}),
      EncodeEmergencyStatus(0xABCDEF, 5, {.state = 1, .squawk_octal = 07700}),
      EncodeAllCallReply(0xABCDEF, 5),
  };
  for (const beast::Payload& f : frames) {
    const std::span<const uint8_t> s = f;
    const uint32_t parity = uint32_t{s[s.size() - 3]} << 16 | uint32_t{s[s.size() - 2]} << 8 | s[s.size() - 1];
    EXPECT_EQ(beast::ModeSChecksum(s.first(s.size() - 3)), parity);
  }
  // Surveillance replies overlay the address on the parity.
  for (const beast::Payload& f : {EncodeAltitudeReply(0xABCDEF, 0, 38000), EncodeIdentityReply(0xABCDEF, 0, 07700)}) {
    const std::span<const uint8_t> s = f;
    const uint32_t parity = uint32_t{s[4]} << 16 | uint32_t{s[5]} << 8 | s[6];
    // The parity field is CRC ^ address, so a second exclusive-or with the CRC leaves the address.
    EXPECT_EQ(beast::ModeSChecksum(s.first(4)) ^ parity, 0xABCDEFu);
  }
}

TEST(CodesTest, AltitudeCodes) {
  struct Case {
    // The altitude counts 25 ft steps from -1000 ft: 38000 ft gives 39000 / 25 = 1560, and 0 ft
    // gives 40. The expected code spreads that count around bit 6, left 0, and bit 4, set to 1, so
    // -1000 ft leaves just 0x10.
    int ft;
    uint16_t code13;
  } cases[] = {
      {38000, ((1560 & 0x7E0) << 2) | ((1560 & 0x10) << 1) | 0x10 | (1560 & 0xF)},
      {-1000, 0x10},
      {0, ((40 & 0x7E0) << 2) | ((40 & 0x10) << 1) | 0x10 | (40 & 0xF)},
  };
  for (const Case& c : cases) EXPECT_EQ(AltitudeCode13(c.ft), c.code13) << c.ft;
  // The 13-bit code 0x1838 with its zero bit 6 taken out and the higher bits moved down by one.
  EXPECT_EQ(AltitudeCode12(38000), 0xC38);  // from the known position frame
  // The two inputs lie on either side of the midpoint between 38000 and 38025.
  EXPECT_EQ(QuantizeAltitude(38012), 38000);
  EXPECT_EQ(QuantizeAltitude(38013), 38025);
}

// The octal digits are A, B, C and D in that order, each split into bits of weight 4, 2 and 1;
// 07700 therefore sets all A and B bits and no C or D bit.
TEST(CodesTest, SquawkCodes) {
  // Bits C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4 from bit 12 down.
  EXPECT_EQ(SquawkCode13(07700), (1 << 11) | (1 << 9) | (1 << 7) | (1 << 5) | (1 << 3) | (1 << 1));
  EXPECT_EQ(SquawkCode13(00001), 1 << 4);   // D1
  EXPECT_EQ(SquawkCode13(00010), 1 << 12);  // C1
  uint16_t sq = 0;
  // The text is read as octal, so a digit 8 is refused, as is a code of three digits.
  EXPECT_TRUE(ParseSquawk("1200", &sq));
  EXPECT_EQ(sq, 01200);
  EXPECT_FALSE(ParseSquawk("1800", &sq));
  EXPECT_FALSE(ParseSquawk("120", &sq));
}

TEST(CodesTest, MovementCodesRoundTrip) {
  struct Case {
    double knots;
    uint8_t code;
  } cases[] = {{0, 1}, {0.125, 2}, {1, 9}, {2, 13}, {15, 39}, {20, 44}, {70, 94}, {100, 109}, {175, 124}, {300, 124}};
  for (const Case& c : cases) EXPECT_EQ(MovementCode(c.knots), c.code) << c.knots;
  // Whole knots in this range have a code each, 39 for 15 kt up to 94 for 70 kt, so they must come
  // back without loss.
  for (int kt = 15; kt <= 70; ++kt) EXPECT_DOUBLE_EQ(MovementSpeed(MovementCode(kt)), kt);
}

TEST(CprTest, ZoneCountsOfTheStandard) {
  struct Case {
    double lat;
    int nl;
  } cases[] = {{0, 59}, {10, 59}, {10.48, 58}, {52, 36}, {-52, 36}, {86.9, 2}, {87, 2}, {89, 1}};
  for (const Case& c : cases) EXPECT_EQ(CprNL(c.lat), c.nl) << c.lat;
}

TEST(CprTest, FieldsStayWithin17Bits) {
  // 5.99999 lies just below the edge of a 6-degree even zone: 5.99999 / 6 * 131072 is about
  // 131071.78, which rounds to 131072, one past the largest field value, unless it wraps to 0.
  for (double lat : {-89.9, -45.0, 0.0, 5.99999, 51.47, 89.9}) {
    for (double lon : {-179.999, -0.46, 0.0, 179.999}) {
      for (bool odd : {false, true}) {
        for (CprKind kind : {CprKind::kAirborne, CprKind::kSurface}) {
          const CprFields f = EncodeCpr(lat, lon, odd, kind);
          EXPECT_LT(f.lat, kCprScale);
          EXPECT_LT(f.lon, kCprScale);
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane::sim
