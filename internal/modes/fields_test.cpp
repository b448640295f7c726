// Altitude and identity codes, category words, zone counts.
#include "internal/modes/fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "internal/modes/cpr.h"
#include "internal/modes/squitter.h"
#include "internal/modes/test_frames.h"

namespace corvane::modes {
namespace {

using testing::Bytes;
using testing::Hex;

TEST(AltitudeBits, TwentyFiveFootSteps) {
  struct {
    uint32_t n;
    int64_t feet;
  } cases[] = {{0, -1000}, {1, -975}, {40, 0}, {1560, 38000}, {2047, 50175}};
  for (auto c : cases) {
    EXPECT_EQ(decodeAltitudeBits(testing::QAltitudeCode(c.n)), c.feet) << c.n;
  }
  EXPECT_EQ(decodeAltitudeBits(0), 0);
}

// Gillham code of an altitude from its definition: a reflected binary count of
// 500-foot bands over D2 D4 A1 A2 A4 B1 B2 B4, and five 100-foot steps in
// C1 C2 C4 that run backwards in odd bands.
uint32_t GillhamCode(int64_t feet) {
  const int64_t k = (feet + 1200) / 100;
  const uint32_t bands = static_cast<uint32_t>(k / 5);
  uint32_t step = static_cast<uint32_t>(k % 5) + 1;
  if (bands & 1) step = 6 - step;
  const uint32_t gray = bands ^ (bands >> 1);
  static constexpr uint32_t kC[6] = {0, 0b001, 0b011, 0b010, 0b110, 0b100};
  const uint32_t c = kC[step];
  // Code positions (bit 12 down): C1 A1 C2 A2 C4 A4 M B1 Q B2 D2 B4 D4.
  auto g = [gray](int i) { return (gray >> i) & 1; };  // i = 7 (D2) .. 0 (B4)
  return ((c >> 2 & 1) << 12) | (g(5) << 11) | ((c >> 1 & 1) << 10) | (g(4) << 9) | ((c & 1) << 8) | (g(3) << 7) |
         (g(2) << 5) | (g(1) << 3) | (g(7) << 2) | (g(0) << 1) | (g(6) << 0);
}

TEST(AltitudeBits, GillhamHundredFootSteps) {
  for (int64_t feet = -1200; feet <= 60000; feet += 100) {
    EXPECT_EQ(decodeAltitudeBits(GillhamCode(feet)), feet) << feet;
  }
  // Recorded codes: 0x0E22 at FL180, 0x04A0 at 3000 ft.
  EXPECT_EQ(decodeAltitudeBits(0x0E22), 18000);
  EXPECT_EQ(decodeAltitudeBits(0x04A0), 3000);
  EXPECT_EQ(GillhamCode(18000), 0x0E22u);
  EXPECT_EQ(decodeAltitudeBits(GillhamCode(60100)), 0);  // above 60000 ft
}

TEST(AltitudeBits, InvalidGillhamGivesZero) {
  const uint32_t base = GillhamCode(18000) & ~0x1500u;          // C bits cleared
  EXPECT_EQ(decodeAltitudeBits(base), 0);                       // C = 000
  EXPECT_EQ(decodeAltitudeBits(base | 0x1100), 0);              // C1 C4 = 101
  EXPECT_EQ(decodeAltitudeBits(base | 0x1500), 0);              // C = 111
  EXPECT_EQ(decodeAltitudeBits(GillhamCode(18000) | 0x40), 0);  // M: metric
}

TEST(AltitudeBits, WidenedTwelveBitField) {
  EXPECT_EQ(widenAltitude12(0xC38), 0x1838u);
  EXPECT_EQ(decodeAltitudeBits(widenAltitude12(0xC38)), 38000);
}

TEST(Squawk, OctalDigits) {
  struct {
    uint32_t a, b, c, d;
    const char* want;
  } cases[] = {
      {7, 7, 0, 0, "7700"}, {1, 2, 0, 0, "1200"}, {0, 1, 2, 3, "0123"}, {7, 6, 5, 4, "7654"}, {0, 0, 0, 0, "0000"}};
  for (auto c : cases) {
    const auto frame = testing::Surveillance(5, testing::IdentityCode(c.a, c.b, c.c, c.d), 0x123456);
    EXPECT_EQ(decodeSquawk(frame), c.want);
  }
  // The X bit carries nothing.
  const auto x = testing::Surveillance(5, testing::IdentityCode(7, 7, 0, 0) | 0x40, 0x123456);
  EXPECT_EQ(decodeSquawk(x), "7700");
}

TEST(Category, FullTable) {
  const char* kWords[5][8] = {
      {"Reserved", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved"},
      {"Surface Vehicle", "Surface Emergency Vehicle", "Surface Vehicle", "Surface Service Vehicle",
       "Ground Obstruction", "Ground Obstruction", "Ground Obstruction", "Ground Obstruction"},
      {"Light Aircraft", "Glider/Sailplane", "Lighter-than-Air", "Parachutist/Skydiver", "Ultralight/Hang-glider",
       "Light Aircraft", "UAV", "Space Vehicle"},
      {"Aircraft", "Light < 7000kg", "Medium 7000-34000kg", "Medium 34000-136000kg", "High Vortex Large",
       "Heavy > 136000kg", "High Performance", "Rotorcraft"},
      {"Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown"},
  };
  for (uint32_t tc = 1; tc <= 5; ++tc) {
    for (uint32_t cat = 0; cat < 8; ++cat) {
      EXPECT_EQ(getAircraftCategory(tc, cat), kWords[tc - 1][cat]) << tc << "/" << cat;
    }
  }
  EXPECT_EQ(getAircraftCategory(0, 0), "Unknown");
}

TEST(GroundSpeed, MovementTable) {
  struct {
    uint32_t m;
    double knots;
  } cases[] = {{0, 0},   {1, 0},   {2, 0.125}, {8, 0.875}, {9, 1},     {12, 1.75}, {13, 2},    {38, 14.5},
               {39, 15}, {93, 69}, {94, 70},   {108, 98},  {109, 100}, {123, 170}, {124, 175}, {125, 0}};
  for (auto c : cases) EXPECT_DOUBLE_EQ(decodeGroundSpeed(c.m), c.knots) << c.m;
}

TEST(Nl, ListedLatitudes) {
  struct {
    double lat;
    int nl;
  } cases[] = {{0, 59},       {10, 59},  {10.4704, 59}, {10.4705, 58}, {10.48, 58},   {14.8281, 58},
               {14.8282, 57}, {52, 36},  {-52, 36},     {53.0951, 36}, {53.0952, 35}, {86.5353, 3},
               {86.5354, 2},  {86.9, 2}, {87, 2},       {89, 2},       {90, 2},       {-89.5, 2}};
  for (auto c : cases) EXPECT_EQ(nlFunction(c.lat), c.nl) << c.lat;
}

// The count is 59 less the transitions below the latitude; checked just
// either side of every transition and over a fine grid, so a lookup table
// agrees with the formula everywhere.
TEST(Nl, AgreesWithTheFormulaAtEveryTransition) {
  const double k = 1.0 - std::cos(std::numbers::pi / 30.0);
  std::vector<double> transition(61);
  for (int n = 3; n <= 59; ++n) {
    transition[n] = std::acos(std::sqrt(k / (1.0 - std::cos(2.0 * std::numbers::pi / n)))) * 180.0 / std::numbers::pi;
  }
  auto want = [&](double lat) {
    int n = 59;
    while (n > 2 && std::fabs(lat) > transition[n]) --n;
    return n;
  };
  std::vector<double> lats;
  for (int n = 3; n <= 59; ++n) {
    const double t = transition[n];
    for (double lat : {t - 1e-9, t + 1e-9}) lats.push_back(lat);
  }
  for (int i = 0; i <= 90 * 64; ++i) lats.push_back(i / 64.0);
  for (double lat : lats) {
    EXPECT_EQ(nlFunction(lat), want(lat)) << lat;
    EXPECT_EQ(nlFunction(-lat), want(lat)) << -lat;
  }
  EXPECT_EQ(nlFunction(std::nextafter(90.0, 0.0)), 2);
  EXPECT_EQ(nlFunction(91), 2);
}

// Every east-west and north-south field, both signs of each: the decoder's
// knots and whole degrees are those of hypot and atan2, rounded.
TEST(Velocity, SpeedAndTrackAsHypotAndAtan2RoundThem) {
  int wrong = 0;
  for (bool west : {false, true}) {
    for (bool south : {false, true}) {
      for (uint32_t ew = 1; ew < 1024; ++ew) {
        for (uint32_t ns = 1; ns < 1024; ++ns) {
          const Bytes frame =
              testing::Squitter(0xABCDEF, testing::VelocityME({.west = west, .ew = ew, .south = south, .ns = ns}));
          Aircraft ac;
          decodeVelocity(frame, ac);
          const int e = static_cast<int>(ew) - 1, n = static_cast<int>(ns) - 1;  // 0: a zero, never a -0
          const double ve = west ? -e : e;
          const double vn = south ? -n : n;
          double track = std::atan2(ve, vn) * 180.0 / std::numbers::pi;
          if (track < 0) track += 360.0;
          const int64_t speed = std::llround(std::min(std::hypot(ve, vn), 600.0));
          if (ac.GroundSpeed != speed || ac.Track != std::llround(track)) {
            if (++wrong <= 5) ADD_FAILURE() << ve << "," << vn << ": " << ac.GroundSpeed << " kt " << ac.Track << "°";
          }
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(Cpr, ModuloNeverNegative) {
  EXPECT_EQ(cprMod(-6, 59), 53);
  EXPECT_EQ(cprMod(8, 59), 8);
  EXPECT_EQ(cprMod(-60, 60), 0);
  EXPECT_EQ(cprMod(59, 59), 0);
}

}  // namespace
}  // namespace corvane::modes
