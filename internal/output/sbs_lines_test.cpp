// BaseStation lines from frames and their records: every transmission
// type, each field in its place, empty where the frame does not say, and
// the two times in local time.
#include "internal/output/sbs_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/common/strings.h"
#include "tests/support/test_zone.h"
#include "internal/modes/test_frames.h"

namespace corvane::output {
namespace {

using modes::Aircraft;
using modes::testing::AllCall;
using modes::testing::Bytes;
using modes::testing::ME;
using modes::testing::QAltitudeCode;
using modes::testing::Squitter;
using modes::testing::Surveillance;

// The letter D makes the address check sensitive to case: field 5 must read 4840D6, not 4840d6.
constexpr uint32_t kICAO = 0x4840D6;

// 2024-05-01 12:00:00.250 UTC and 10 ms later.
const common::WallClock::time_point kReceived = common::WallClock::time_point(std::chrono::milliseconds(1714564800250));
// Differs from kReceived in the milliseconds alone, .260 against .250, so a line that swapped
// fields 8 and 10 would fail.
const common::WallClock::time_point kLogged = kReceived + std::chrono::milliseconds(10);

// Keeps the upper five bits of the first byte, the downlink format, and replaces the three status
// bits below them: a DF4 frame starts with 0x20, and low3 = 1 makes that 0x21. `low3` must be at
// most 7, or it would spill into the format. The other bytes stay as built; the parity is not
// computed again.
Bytes WithLowBits(Bytes b, uint8_t low3) {
  b[0] = static_cast<uint8_t>((b[0] & 0xF8) | low3);
  return b;
}

// Copies the views into strings of their own, so the result does not depend on `line` staying
// alive and compares directly with Case::fields.
std::vector<std::string> Split(const std::string& line) {
  const std::vector<std::string_view> fields = common::Split(line, ',');
  return {fields.begin(), fields.end()};
}

// Puts in the address that the line is expected to carry, so the cases name just the values they
// are about.
Aircraft Record(Aircraft a) {
  a.ICAO24 = kICAO;
  return a;
}

// One frame with the line expected for it. The record is written by hand rather than decoded from
// the frame, so a case can leave out a value, such as the position after the first frame of a
// pair, and check that its field stays empty.
struct Case {
  const char* name;
  Bytes frame;
  Aircraft record;
  int type;
  // Fields 11 to 22: callsign, altitude, speed, track, lat, lon, rate,
  // squawk, alert, emergency, SPI, on ground.
  std::vector<std::string> fields;
};

// Sets the two optional rates, which tell a reported rate of 0 from no rate at all: level flight
// must print "0" in field 17, while an absent rate leaves it empty.
Aircraft WithRate(Aircraft a, std::optional<int64_t> baro, std::optional<int64_t> geom) {
  a.Extended.BaroRate = baro;
  a.Extended.GeomRate = geom;
  return Record(a);
}

// Rows differ in where a value comes from. Positions, speeds and squawks stand in the record; the
// DF0 and DF16 rows have a record without an altitude, so theirs must come from the frame: code
// 1560 is 1560 * 25 - 1000 = 38000 ft, and code 41 is 25 ft.
std::vector<Case> Cases() {
  // Each triple gives a first bit, a last bit and a value, counted from 1 within the message
  // field: type code 11 in bits 1 to 5, the altitude code in bits 9 to 20.
  const Bytes airborne = Squitter(kICAO, ME({{1, 5, 11}, {9, 20, 0xC38}}));
  const Bytes velocity = Squitter(kICAO, ME({{1, 5, 19}, {6, 8, 1}}));
  // The status bits decide the flags. In DF4, 5, 20 and 21, 1 means on the ground, 2 alert while
  // airborne, 4 alert with SPI and 5 SPI alone; 4 and 5 do not say whether the aircraft is
  // airborne, so field 22 stays empty. In DF11, 4 is ground, 5 airborne and 6 either. Emergency
  // follows the squawk instead: 7700 and 7500 give -1, 1200 gives 0, and altitude replies, which
  // have no squawk, leave it empty.
  return {
      {"identification",
       Squitter(kICAO, ME({{1, 5, 4}})),
       Record({.Callsign = "KLM1023 "}),
       1,
       {"KLM1023", "", "", "", "", "", "", "", "", "", "", ""}},
      {"surface position",
       Squitter(kICAO, ME({{1, 5, 7}})),
       Record({.Latitude = 51.47, .Longitude = -0.4543, .GroundSpeed = 12, .Track = 90, .OnGround = true}),
       2,
       {"", "", "12", "90", "51.47000", "-0.45430", "", "", "", "", "", "-1"}},
      {"surface position, first of a pair, standing",
       Squitter(kICAO, ME({{1, 5, 8}})),
       Record({.OnGround = true}),
       2,
       {"", "", "", "", "", "", "", "", "", "", "", "-1"}},
      {"airborne position",
       airborne,
       Record({.Latitude = 52.2572, .Longitude = 3.91937, .Altitude = 38000}),
       3,
       {"", "38000", "", "", "52.25720", "3.91937", "", "", "", "", "", "0"}},
      {"airborne position, first of a pair",
       airborne,
       Record({.Altitude = 38000}),
       3,
       {"", "38000", "", "", "", "", "", "", "", "", "", "0"}},
      {"GNSS height position",
       Squitter(kICAO, ME({{1, 5, 20}})),
       Record({.Altitude = 1200}),
       3,
       {"", "1200", "", "", "", "", "", "", "", "", "", "0"}},
      {"velocity, barometric rate",
       velocity,
       WithRate({.VerticalRate = -640, .GroundSpeed = 450, .Track = 270}, -640, std::nullopt),
       4,
       {"", "", "450", "270", "", "", "-640", "", "", "", "", ""}},
      {"velocity, level",
       velocity,
       WithRate({.GroundSpeed = 300, .Track = 5}, 0, std::nullopt),
       4,
       {"", "", "300", "5", "", "", "0", "", "", "", "", ""}},
      {"velocity, GNSS rate, no speed",
       velocity,
       WithRate({}, std::nullopt, 128),
       4,
       {"", "", "", "", "", "", "128", "", "", "", "", ""}},
      {"DF4 airborne",
       Surveillance(4, QAltitudeCode(1440), kICAO),
       Record({.Altitude = 35000}),
       5,
       {"", "35000", "", "", "", "", "", "", "0", "", "0", "0"}},
      {"DF4 on the ground",
       WithLowBits(Surveillance(4, 0, kICAO), 1),
       Record({}),
       5,
       {"", "", "", "", "", "", "", "", "0", "", "0", "-1"}},
      {"DF20 alert and SPI",
       WithLowBits(Surveillance(20, QAltitudeCode(1440), kICAO), 4),
       Record({.Altitude = 35000}),
       5,
       {"", "35000", "", "", "", "", "", "", "-1", "", "-1", ""}},
      {"DF5 alert, emergency squawk",
       WithLowBits(Surveillance(5, 0, kICAO), 2),
       Record({.Squawk = "7700"}),
       6,
       {"", "", "", "", "", "", "", "7700", "-1", "-1", "0", "0"}},
      {"DF21 SPI",
       WithLowBits(Surveillance(21, 0, kICAO), 5),
       Record({.Squawk = "1200"}),
       6,
       {"", "", "", "", "", "", "", "1200", "0", "0", "-1", ""}},
      {"DF21 reserved status",
       WithLowBits(Surveillance(21, 0, kICAO), 6),
       Record({.Squawk = "7500"}),
       6,
       {"", "", "", "", "", "", "", "7500", "", "-1", "", ""}},
      {"DF16 air-air, airborne",
       Surveillance(16, QAltitudeCode(1560), kICAO),
       Record({}),
       7,
       {"", "38000", "", "", "", "", "", "", "", "", "", "0"}},
      {"DF0 air-air, on the ground",
       WithLowBits(Surveillance(0, QAltitudeCode(41), kICAO), 4),
       Record({}),
       7,
       {"", "25", "", "", "", "", "", "", "", "", "", "-1"}},
      {"DF11 airborne", AllCall(kICAO, 5), Record({}), 8, {"", "", "", "", "", "", "", "", "", "", "", "0"}},
      {"DF11 on the ground", AllCall(kICAO, 4), Record({}), 8, {"", "", "", "", "", "", "", "", "", "", "", "-1"}},
      {"DF11 either", AllCall(kICAO, 6), Record({}), 8, {"", "", "", "", "", "", "", "", "", "", "", ""}},
  };
}

TEST(SbsLinesTable, FramesToLines) {
  // The expected times are UTC, so the zone is pinned; otherwise the result would depend on the
  // machine's own.
  common::testing::ScopedZone zone("UTC0");
  SbsClock clock;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Text already in the buffer shows that the line is appended and does not replace what was
    // there.
    std::string out = "before";
    ASSERT_TRUE(AppendSbsLine(out, c.frame, c.record, kReceived, kLogged, clock));
    ASSERT_EQ(out.substr(0, 6), "before");
    std::string line = out.substr(6);
    // Without this check, size() - 2 would wrap around on a shorter line.
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    line.resize(line.size() - 2);
    const std::vector<std::string> f = Split(line);
    // Must be fatal: the checks below index up to f[9] and step to f.begin() + 10, which is field
    // 11.
    ASSERT_EQ(f.size(), 22u) << line;
    EXPECT_EQ(f[0], "MSG");
    EXPECT_EQ(f[1], std::to_string(c.type));
    EXPECT_EQ(f[2], "1");
    EXPECT_EQ(f[3], "1");
    EXPECT_EQ(f[4], "4840D6");
    EXPECT_EQ(f[5], "1");
    EXPECT_EQ(f[6], "2024/05/01");
    EXPECT_EQ(f[7], "12:00:00.250");
    EXPECT_EQ(f[8], "2024/05/01");
    EXPECT_EQ(f[9], "12:00:00.260");
    EXPECT_EQ(std::vector<std::string>(f.begin() + 10, f.end()), c.fields) << line;
  }
}

TEST(SbsLinesTable, FramesWithoutALineAddNothing) {
  // The short squitter has a valid start: 0x8D is DF17 and 0x20 holds type code 4, an
  // identification, but 7 bytes are half of an extended squitter. In the last row 0xC0 >> 3 is 24.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"operational status", Squitter(kICAO, ME({{1, 5, 31}}))},
      {"target state", Squitter(kICAO, ME({{1, 5, 29}, {6, 7, 1}}))},
      {"aircraft status", Squitter(kICAO, ME({{1, 5, 28}, {6, 8, 1}}))},
      {"type code 0", Squitter(kICAO, ME({{1, 5, 0}}))},
      {"type code 23", Squitter(kICAO, ME({{1, 5, 23}}))},
      {"a squitter cut short", Bytes{0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3}},
      {"DF24", Bytes{0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
  };
  SbsClock clock;
  for (const auto& [name, frame] : cases) {
    SCOPED_TRACE(name);
    std::string out;
    EXPECT_FALSE(AppendSbsLine(out, frame, Record({}), kReceived, kLogged, clock));
    EXPECT_EQ(out, "");
  }
}

// Writing the line ten hours after reception carries the second date past local midnight: 14:00 on
// 1 May becomes 00:00 on 2 May, so each time must get its own date.
TEST(SbsLinesTable, TimesAreLocalWithMillisecondsAndTheWholeLineReadsAsWritten) {
  common::testing::ScopedZone zone("XYZ-2");  // two hours east of UTC
  SbsClock clock;
  std::string out;
  const Bytes frame = Squitter(kICAO, ME({{1, 5, 11}}));
  ASSERT_TRUE(AppendSbsLine(out, frame, Record({.Latitude = 52.25, .Longitude = 3.5, .Altitude = 38000}), kReceived,
                            kReceived + std::chrono::hours(10), clock));
  EXPECT_EQ(out,
            "MSG,3,1,1,4840D6,1,2024/05/01,14:00:00.250,2024/05/02,00:00:00.250,,38000,,,52.25000,3.50000,,,,,,0\r\n");
  // The same second again comes from the cache, a new one not.
  out.clear();
  // Reception was at .250, so adding 700 ms gives .950 in the same second, and adding 800 ms gives
  // 1.050, the next second. The milliseconds must come from the time passed in, even when the rest
  // of the text is reused.
  clock.Append(out, kReceived + std::chrono::milliseconds(700));
  clock.Append(out, kReceived + std::chrono::milliseconds(800));
  EXPECT_EQ(out, "2024/05/01,14:00:00.9502024/05/01,14:00:01.050");
}

}  // namespace
}  // namespace corvane::output
