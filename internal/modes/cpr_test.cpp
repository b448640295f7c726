// CPR positions through the decoder: pairs in both forms, the pair checks
// (zone counts, age by Beast timestamps and by receive times), surface
// positions against a reference.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <sstream>

#include "internal/modes/cpr.h"
#include "internal/modes/decoder.h"
#include "internal/modes/test_frames.h"

namespace corvane::modes {
namespace {

using testing::Bytes;
using testing::Hex;

// Beast timestamps count a 12 MHz clock, so the 10 s age limit probed further down is 120,000,000
// ticks.
constexpr uint64_t kTicksPerSecond = 12'000'000;
// Both squitters carry address 40621D. Their latitude fractions give zone floor(59 * 0.709534 - 60
// * 0.565781 + 0.5) = 8, hence 6 * 8.709534 = 52.2572 for the even frame and 360 / 59 * 8.565781 =
// 52.2658 for the odd one. The tests tell by these two latitudes which solution the decoder took.
const Bytes kEven = Hex("8D40621D58C382D690C8AC2863A7");
const Bytes kOdd = Hex("8D40621D58C386435CC412692AD6");

// Fractions of a zone in 17 bits, 0 to 131071, not degrees.
struct Cpr17 {
  uint32_t lat;
  uint32_t lon;
};

// The standard CPR encoding of a position in one format.
Cpr17 Encode(double lat, double lon, bool odd, bool surface = false) {
  // Surface zones are a quarter of the airborne size, 1.5° against 6° in the even format, so the
  // same 17 bits resolve four times finer.
  const double span = surface ? 90.0 : 360.0;
  const int i = odd ? 1 : 0;
  const double dlat = span / (60 - i);
  // Adding 0.5 before the floor rounds to the nearest unit: 60.30 in the even format lies 0.05
  // into its 6° zone, 0.05 * 131072 = 6553.6, stored as 6554.
  const double yz = std::floor(131072 * cprMod(lat, dlat) / dlat + 0.5);
  // The zone count has to come from the rounded latitude, the one a receiver recovers. Taken from
  // the raw latitude it could differ right at a boundary, and the longitude would be encoded in
  // zones the decoder does not use.
  const double rlat = dlat * (yz / 131072 + std::floor(lat / dlat));
  // Next to the poles the zone count is 1, and the odd format would divide by zero without the
  // lower bound.
  const double dlon = span / std::max(nlFunction(rlat) - i, 1);
  const double xz = std::floor(131072 * cprMod(lon, dlon) / dlon + 0.5);
  // Rounding up can reach 131072, one past the field; the mask turns it into 0, the start of the
  // next zone.
  return {static_cast<uint32_t>(yz) & 0x1FFFF, static_cast<uint32_t>(xz) & 0x1FFFF};
}

// The default altitude code 0xC38 is 38000 ft: without its 25 ft flag bit it reads 1560, and 1560
// * 25 - 1000 = 38000.
Bytes Airborne(uint32_t icao, double lat, double lon, bool odd, uint32_t alt12 = 0xC38) {
  const Cpr17 c = Encode(lat, lon, odd);
  return testing::Squitter(icao, testing::AirborneME(11, alt12, odd, c.lat, c.lon));
}

// Movement 20 stands for 5.5 kt, which the tests expect as 6, and track 32 of 128 steps is 90°.
Bytes Surface(uint32_t icao, double lat, double lon, bool odd, uint32_t movement = 20) {
  const Cpr17 c = Encode(lat, lon, odd, /*surface=*/true);
  return testing::Squitter(icao, testing::SurfaceME(7, movement, true, 32, odd, c.lat, c.lon));
}

// Sets both clocks of a frame independently, so that a test can age a pair by one and hold the
// other still.
beast::Message Msg(const Bytes& b, uint64_t timestamp, common::Time at) {
  beast::Message m;
  m.Type = beast::kTypeModeSLong;
  m.Timestamp = timestamp;
  m.Data = beast::Payload(b);
  m.ReceivedAt = at;
  return m;
}

// A record without a position keeps 0/0, so test positions must not lie exactly there.
bool HasPosition(const Aircraft& a) { return a.Latitude != 0 || a.Longitude != 0; }

TEST(CprServer, KnownPair) {
  auto d = NewDecoder();
  auto even = d->Decode(kEven);
  ASSERT_TRUE(even.ok());
  EXPECT_EQ(even->Altitude, 38000);
  // A lone frame gives only a fraction of an unknown zone, so the altitude is decoded but no
  // position.
  EXPECT_FALSE(HasPosition(*even));

  auto odd = d->Decode(kOdd);
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->Altitude, 38000);
  // The odd frame came last, so the server form must give 52.26578 and not the even solution
  // 52.2572.
  EXPECT_NEAR(odd->Latitude, 52.26578, 5e-6);
  EXPECT_NEAR(odd->Longitude, 3.93891, 5e-6);
}

TEST(CprServer, WritesNothing) {
  std::ostringstream console;
  auto d = NewDecoder();
  // The stream is set before the first frame; otherwise stray lines would go to std::cout and the
  // check would miss them.
  d->SetConsole(&console);
  ASSERT_TRUE(d->Decode(kEven).ok());
  ASSERT_TRUE(d->Decode(kOdd).ok());
  EXPECT_EQ(console.str(), "");
}

TEST(CprDump, KnownPairChoosesEvenAndWritesThreeLines) {
  std::ostringstream console;
  auto d = NewDecoder(0.0, 0.0);
  d->SetConsole(&console);
  ASSERT_TRUE(d->Decode(kEven).ok());
  // The lines belong to a solved pair, so the first frame alone must leave the console empty.
  EXPECT_EQ(console.str(), "");
  auto odd = d->Decode(kOdd);
  ASSERT_TRUE(odd.ok());
  EXPECT_NEAR(odd->Latitude, 52.257202, 5e-7);
  EXPECT_NEAR(odd->Longitude, 3.938913, 5e-7);
  // The distances are differences in latitude from the reference, in degrees; with reference 0 the
  // smaller latitude, the even one, wins by 0.009.
  EXPECT_EQ(console.str(),
            "CPR Debug 40621D: even=[0.709534,0.391937] odd=[0.565781,0.382950]\n"
            "CPR Zone: chose EVEN lat=52.257202 (dist=52.257) over ODD lat=52.265780 (dist=52.266) "
            "[ref=0.000000]\n"
            "CPR Result 40621D: lat=52.257202 lon=3.938913\n");
}

TEST(CprDump, ChoosesOddNearerTheReference) {
  std::ostringstream console;
  // From 60° the order turns round: 60 - 52.265780 = 7.734 beats 60 - 52.257202 = 7.743, so the
  // larger latitude wins.
  auto d = NewDecoder(60.0, 0.0);
  d->SetConsole(&console);
  ASSERT_TRUE(d->Decode(kEven).ok());
  auto odd = d->Decode(kOdd);
  ASSERT_TRUE(odd.ok());
  EXPECT_NEAR(odd->Latitude, 52.265780, 5e-7);
  // Only the zone line depends on the reference in a new way, so it is searched for instead of
  // comparing the whole output.
  EXPECT_NE(console.str().find("CPR Zone: chose ODD lat=52.265780 (dist=7.734) over EVEN lat=52.257202 "
                               "(dist=7.743) [ref=60.000000]\n"),
            std::string::npos)
      << console.str();
}

TEST(CprServer, PositionsAroundTheGlobe) {
  // Tolerances of about one unit of the 17-bit fields (a longitude zone
  // spans 360° near the pole).
  struct {
    const char* name;
    double lat, lon, tolerance;
  } cases[] = {
      {"St Petersburg, north of 60", 60.35, 30.95, 1e-4},
      {"Svalbard", 78.22, 15.65, 1e-4},
      {"near the pole", 86.8, -120.0, 3e-3},
      {"Atlanta, western", 33.64, -84.43, 1e-4},
      {"Sydney, southern", -33.95, 151.18, 1e-4},
      {"Buenos Aires, south-west", -34.82, -58.54, 1e-4},
      {"equator, date line", 0.3, 179.9, 1e-4},
      {"date line west", -12.5, -179.95, 1e-4},
      {"Greenwich", 51.48, -0.001, 1e-4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both frames encode the same place, so the even and odd solutions agree to within rounding
    // and either form must pass, whichever one it chooses.
    for (bool dump : {false, true}) {
      for (bool oddLast : {true, false}) {
        SCOPED_TRACE(oddLast ? "odd frame last" : "even frame last");
        std::ostringstream console;
        // A fresh decoder for each combination keeps frames of an earlier case from pairing with
        // this one.
        auto d = dump ? NewDecoder(0.0, 0.0) : NewDecoder();
        d->SetConsole(&console);
        ASSERT_TRUE(d->Decode(Airborne(0x123456, c.lat, c.lon, !oddLast)).ok());
        auto got = d->Decode(Airborne(0x123456, c.lat, c.lon, oddLast));
        ASSERT_TRUE(got.ok());
        EXPECT_NEAR(got->Latitude, c.lat, 1e-4);
        // At 86.8° there are two even longitude zones and one odd zone, so one unit is up to 360 /
        // 131072 = 0.0027°, hence the wider tolerance of that case.
        EXPECT_NEAR(got->Longitude, c.lon, c.tolerance);
        EXPECT_EQ(got->Altitude, 38000);
      }
    }
  }
}

TEST(CprServer, PositionIsTheNewerFramesOwn) {
  // A moving aircraft: each frame's position, longitude included, is where
  // it was when that frame was sent, whichever format came last.
  struct Frame {
    double lat, lon;
    bool odd;
  } frames[] = {{60.30, 30.90, false}, {60.32, 30.95, true}, {60.34, 31.00, false}, {60.36, 31.05, true}};
  auto d = NewDecoder();
  ASSERT_TRUE(d->Decode(Airborne(0x123456, frames[0].lat, frames[0].lon, frames[0].odd)).ok());
  // Starts at 1 because frame 0 has no partner. The formats alternate, so each later frame pairs
  // with the one before it.
  for (size_t i = 1; i < std::size(frames); ++i) {
    SCOPED_TRACE(i);
    auto got = d->Decode(Airborne(0x123456, frames[i].lat, frames[i].lon, frames[i].odd));
    ASSERT_TRUE(got.ok());
    // Successive frames lie 0.02° apart in latitude and 0.05° in longitude, hundreds of times the
    // tolerance, so the older frame's position cannot pass for the newer one's.
    EXPECT_NEAR(got->Latitude, frames[i].lat, 1e-4);
    EXPECT_NEAR(got->Longitude, frames[i].lon, 1e-4);
  }
}

TEST(CprServer, SecondOddFrameUsesTheOldEven) {
  auto d = NewDecoder();
  ASSERT_TRUE(d->Decode(Airborne(0x123456, 60.30, 30.90, false)).ok());
  auto first = d->Decode(Airborne(0x123456, 60.30, 30.90, true));
  ASSERT_TRUE(first.ok());
  EXPECT_NEAR(first->Latitude, 60.30, 1e-4);
  // Solving a pair does not use it up: this frame replaces the stored odd one and pairs with the
  // same even frame again.
  auto second = d->Decode(Airborne(0x123456, 60.32, 30.95, true));
  ASSERT_TRUE(second.ok());
  EXPECT_NEAR(second->Latitude, 60.32, 1e-4);
  EXPECT_NEAR(second->Longitude, 30.95, 1e-4);
}

TEST(CprServer, AircraftAreKeptApart) {
  auto d = NewDecoder();
  ASSERT_TRUE(d->Decode(Airborne(0x111111, 60.30, 30.90, false)).ok());
  // This address has no even frame of its own, so its first odd frame must stay without a
  // position.
  auto other = d->Decode(Airborne(0x222222, 10.0, 10.0, true));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(HasPosition(*other));
}

TEST(CprBoth, PairStraddlingAZoneCountBoundary) {
  // NL changes from 36 to 35 at 53.0952°: an even frame below it and an odd
  // frame above it would mix zone sizes.
  for (bool dump : {false, true}) {
    std::ostringstream console;
    auto d = dump ? NewDecoder(0.0, 0.0) : NewDecoder();
    d->SetConsole(&console);
    ASSERT_TRUE(d->Decode(Airborne(0x123456, 53.090, 4.0, false)).ok());
    auto straddling = d->Decode(Airborne(0x123456, 53.100, 4.0, true));
    ASSERT_TRUE(straddling.ok());
    // Only the position is withheld. The frame still decodes and keeps its altitude, and the dump
    // form writes no lines for a refused pair.
    EXPECT_FALSE(HasPosition(*straddling));
    EXPECT_EQ(straddling->Altitude, 38000);
    EXPECT_EQ(console.str(), "");
    // The odd frame stays: the next even frame beyond the boundary pairs with it.
    auto next = d->Decode(Airborne(0x123456, 53.102, 4.0, false));
    ASSERT_TRUE(next.ok());
    // The server takes the newer (even) frame's solution; the dump tool the
    // latitude nearer 0, the odd one.
    EXPECT_NEAR(next->Latitude, dump ? 53.100 : 53.102, 1e-4);
    EXPECT_NEAR(next->Longitude, 4.0, 1e-4);
  }
}

TEST(CprBoth, LatitudeBeyondNinetyIsNoPosition) {
  // Fractions of two unrelated positions whose zone index puts both solutions
  // near 100°.
  const uint32_t latE = static_cast<uint32_t>(0.70 * 131072), latO = static_cast<uint32_t>(0.42 * 131072);
  for (bool dump : {false, true}) {
    std::ostringstream console;
    auto d = dump ? NewDecoder(0.0, 0.0) : NewDecoder();
    d->SetConsole(&console);
    ASSERT_TRUE(d->Decode(testing::Squitter(0x123456, testing::AirborneME(11, 0xC38, false, latE, 1000))).ok());
    // The zone index is floor(59 * 0.70 - 60 * 0.42 + 0.5) = 16, which gives 6 * 16.70 = 100.2°
    // and 360 / 59 * 16.42 = 100.2°. The two agree with each other, so only the range check can
    // refuse them.
    auto got = d->Decode(testing::Squitter(0x123456, testing::AirborneME(11, 0xC38, true, latO, 1000)));
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(HasPosition(*got));
    EXPECT_EQ(console.str(), "");
  }
}

TEST(CprAge, ByBeastTimestamps) {
  const common::Time now = common::Time::Now();
  // Far enough below 2^48 that adding 30 s does not wrap; the wrap has its own cases.
  const uint64_t t0 = 0x123456789ABCULL;
  // The limit is inclusive: 120,000,000 ticks pass and one more fails. The age has no sign, so a
  // frame that arrives last may carry the older stamp. Across the 48-bit wrap, half a second
  // before and half a second after make 1 s, not a huge difference.
  struct {
    const char* name;
    uint64_t even, odd;
    bool position;
  } cases[] = {
      {"1 s apart", t0, t0 + kTicksPerSecond, true},
      {"exactly 10 s", t0, t0 + 10 * kTicksPerSecond, true},
      {"10 s and a tick", t0, t0 + 10 * kTicksPerSecond + 1, false},
      {"odd older by 30 s", t0 + 30 * kTicksPerSecond, t0, false},
      {"odd older by 2 s", t0 + 2 * kTicksPerSecond, t0, true},
      {"across the 48-bit wrap", (uint64_t{1} << 48) - kTicksPerSecond / 2, kTicksPerSecond / 2, true},
      {"across the wrap, 20 s", (uint64_t{1} << 48) - 10 * kTicksPerSecond, 10 * kTicksPerSecond, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool dump : {false, true}) {
      std::ostringstream console;
      auto d = dump ? NewDecoder(0.0, 0.0) : NewDecoder();
      d->SetConsole(&console);
      // Same receive time for both: only the receiver's clock tells them apart.
      ASSERT_TRUE(d->Decode(Msg(kEven, c.even, now)).ok());
      auto got = d->Decode(Msg(kOdd, c.odd, now));
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(HasPosition(*got), c.position);
      EXPECT_EQ(got->Altitude, 38000);
      // Lines appear exactly when the dump form solves the pair; an aged pair must be silent in
      // both forms.
      EXPECT_EQ(console.str().empty(), !(dump && c.position));
    }
  }
}

TEST(CprAge, ByReceiveTimesWithoutBeastTimestamps) {
  const common::Time now = common::Time::Now();
  const uint64_t stamped = 0x123456789ABCULL;
  // A stamp of 0 or the MLAT marker carries no usable clock. If either frame lacks one, the pair
  // is aged by receive times; only two real stamps override them, as the last case shows with 60 s
  // between receptions.
  struct {
    const char* name;
    uint64_t evenTs, oddTs;
    int seconds;
    bool position;
  } cases[] = {
      {"no timestamps, 5 s", 0, 0, 5, true},
      {"no timestamps, 11 s", 0, 0, 11, false},
      {"MLAT marker, 11 s", beast::kMLATTimestamp, beast::kMLATTimestamp, 11, false},
      {"one MLAT, 11 s", stamped, beast::kMLATTimestamp, 11, false},
      {"one stamped, 3 s", 0, stamped, 3, true},
      {"both stamped: receive times ignored", stamped, stamped, 60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = NewDecoder();
    ASSERT_TRUE(d->Decode(Msg(kEven, c.evenTs, now)).ok());
    // The delay is put on the odd frame alone, so `seconds` is the pair's age by receive time.
    auto got = d->Decode(Msg(kOdd, c.oddTs, now.Add(std::chrono::seconds(c.seconds))));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(HasPosition(*got), c.position);
  }
}

TEST(CprAge, StaleFrameStaysUntilAFreshPartner) {
  const common::Time now = common::Time::Now();
  auto d = NewDecoder();
  // The stamp starts at 1000 and not at 0, since 0 would mean no timestamp and the equal receive
  // times would make every pair fresh.
  ASSERT_TRUE(d->Decode(Msg(kEven, 1000, now)).ok());
  // Too old to pair with, 20 s against the 10 s limit, but the odd frame must still be stored.
  auto late = d->Decode(Msg(kOdd, 1000 + 20 * kTicksPerSecond, now));
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(HasPosition(*late));
  // A new even frame pairs with the stored odd one and gives its own solution.
  auto fresh = d->Decode(Msg(kEven, 1000 + 21 * kTicksPerSecond, now));
  ASSERT_TRUE(fresh.ok());
  EXPECT_NEAR(fresh->Latitude, 52.257202, 5e-6);
  EXPECT_NEAR(fresh->Longitude, 3.919373, 5e-6);  // in the even format's zones
}

TEST(CprSurface, WithReceiverPosition) {
  // Surface zones repeat every 90°, so a pair alone fits several places. For Sydney, -33.9461 and
  // 56.0539 encode alike, and the reference at -33.80 picks the southern one.
  struct {
    const char* name;
    double refLat, refLon, lat, lon;
  } cases[] = {
      {"Amsterdam", 52.30, 4.76, 52.3105, 4.7683},    {"Atlanta", 33.75, -84.39, 33.6407, -84.4277},
      {"Sydney", -33.80, 151.0, -33.9461, 151.1772},  {"Ushuaia", -54.8, -68.3, -54.8433, -68.2958},
      {"Longyearbyen", 78.2, 15.6, 78.2461, 15.4656},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool oddLast : {false, true}) {
      auto d = NewDecoder();
      d->SetReceiverPosition(c.refLat, c.refLon);
      auto first = d->Decode(Surface(0x123456, c.lat, c.lon, oddLast ? false : true));
      ASSERT_TRUE(first.ok());
      EXPECT_FALSE(HasPosition(*first));
      auto got = d->Decode(Surface(0x123456, c.lat, c.lon, oddLast));
      ASSERT_TRUE(got.ok());
      EXPECT_NEAR(got->Latitude, c.lat, 2e-5);
      EXPECT_NEAR(got->Longitude, c.lon, 1e-4);
      EXPECT_TRUE(got->OnGround);
      EXPECT_EQ(got->GroundSpeed, 6);
      EXPECT_EQ(got->Track, 90);
      // Surface messages carry no altitude, so the field keeps its initial 0.
      EXPECT_EQ(got->Altitude, 0);
    }
  }
}

TEST(CprSurface, DumpFormWithItsOwnReference) {
  std::ostringstream console;
  // The reference given to the constructor also resolves surface positions, without a call to
  // SetReceiverPosition.
  auto d = NewDecoder(52.30, 4.76);
  d->SetConsole(&console);
  ASSERT_TRUE(d->Decode(Surface(0x123456, 52.3105, 4.7683, false)).ok());
  auto got = d->Decode(Surface(0x123456, 52.3105, 4.7683, true));
  ASSERT_TRUE(got.ok());
  EXPECT_NEAR(got->Latitude, 52.3105, 2e-5);
  EXPECT_NEAR(got->Longitude, 4.7683, 2e-5);
  // Even in the dump form the CPR lines are for airborne positions only.
  EXPECT_EQ(console.str(), "");
}

TEST(CprSurface, WithoutReferenceNoPosition) {
  for (bool dump : {false, true}) {
    // 0/0 given to the dump form means no reference, the same state as a server decoder that was
    // never told its position.
    auto d = dump ? NewDecoder(0.0, 0.0) : NewDecoder();
    ASSERT_TRUE(d->Decode(Surface(0x123456, 52.3105, 4.7683, false)).ok());
    auto got = d->Decode(Surface(0x123456, 52.3105, 4.7683, true));
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(HasPosition(*got));
    EXPECT_TRUE(got->OnGround);
    EXPECT_EQ(got->GroundSpeed, 6);
    EXPECT_EQ(got->Track, 90);
  }
}

TEST(CprSurface, MemorySeparateFromAirborne) {
  auto d = NewDecoder();
  d->SetReceiverPosition(52.30, 4.76);
  ASSERT_TRUE(d->Decode(Airborne(0x123456, 52.3105, 4.7683, false)).ok());
  // The formats would make a pair, but surface and airborne zones differ in size, so mixing the
  // two kinds would give a false place.
  auto surface = d->Decode(Surface(0x123456, 52.3105, 4.7683, true));
  ASSERT_TRUE(surface.ok());
  EXPECT_FALSE(HasPosition(*surface));
  // The airborne even frame must have survived the surface frame in between.
  auto airborne = d->Decode(Airborne(0x123456, 52.3105, 4.7683, true));
  ASSERT_TRUE(airborne.ok());
  EXPECT_NEAR(airborne->Latitude, 52.3105, 1e-4);
}

TEST(CprSurface, StraddlingZoneCountIsNoPosition) {
  auto d = NewDecoder();
  d->SetReceiverPosition(53.0, 4.0);
  // The two latitudes lie on either side of the boundary at 53.0952°. The 0.0004° between them is
  // some 35 surface units, so rounding cannot bring them together.
  ASSERT_TRUE(d->Decode(Surface(0x123456, 53.0950, 4.0, false)).ok());
  auto got = d->Decode(Surface(0x123456, 53.0954, 4.0, true));
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(HasPosition(*got));
}

TEST(CprSurface, AgedPairIsNoPosition) {
  const common::Time now = common::Time::Now();
  auto d = NewDecoder();
  d->SetReceiverPosition(52.30, 4.76);
  ASSERT_TRUE(d->Decode(Msg(Surface(0x123456, 52.3105, 4.7683, false), 0, now)).ok());
  // With timestamp 0 on both frames the receive times decide, and 11 s is past the limit.
  auto got = d->Decode(Msg(Surface(0x123456, 52.3105, 4.7683, true), 0, now.Add(std::chrono::seconds(11))));
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(HasPosition(*got));
}

}  // namespace
}  // namespace corvane::modes

namespace corvane::modes {
namespace {

// Bit for bit: the same doubles, or both nothing.
void ExpectSameLatitudes(uint32_t e, uint32_t o) {
  const auto want = airborneLatitudes(e / 131072.0, o / 131072.0);
  const auto got = airborneLatitudesOfFields(e, o);
  ASSERT_EQ(got.has_value(), want.has_value()) << e << " " << o;
  if (!want) return;
  ASSERT_EQ(std::bit_cast<uint64_t>(got->even), std::bit_cast<uint64_t>(want->even)) << e << " " << o;
  ASSERT_EQ(std::bit_cast<uint64_t>(got->odd), std::bit_cast<uint64_t>(want->odd)) << e << " " << o;
  ASSERT_EQ(got->nl, want->nl) << e << " " << o;
}

void ExpectSameLongitude(int nl, uint32_t e, uint32_t o, bool odd) {
  const double want = airborneLongitude(nl, e / 131072.0, o / 131072.0, odd);
  const double got = airborneLongitudeOfFields(nl, e, o, odd);
  ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << nl << " " << e << " " << o << " " << odd;
}

TEST(CprFields, LatitudesAreTheFractionsOwn) {
  // Every even field against odd fields where the zone index steps (and
  // their neighbours), then random pairs.
  for (uint32_t e = 0; e < (1u << 17); ++e) {
    const int64_t x = 59 * int64_t{e} + 65536;
    for (int j = -60; j <= 60; j += 7) {
      // The odd fields at which 59e − 60o + 2^16 crosses j·2^17.
      const int64_t o = (x - int64_t{j} * 131072) / 60;
      for (int64_t d = -1; d <= 1; ++d) {
        if (o + d >= 0 && o + d < (1 << 17)) ExpectSameLatitudes(e, static_cast<uint32_t>(o + d));
      }
    }
  }
  std::mt19937 rng(17);
  for (int i = 0; i < 2'000'000; ++i) ExpectSameLatitudes(rng() & 0x1FFFF, rng() & 0x1FFFF);
  for (uint32_t v : {0u, 1u, 65535u, 65536u, 131071u}) {
    for (uint32_t w : {0u, 1u, 65535u, 65536u, 131071u}) ExpectSameLatitudes(v, w);
  }
}

TEST(CprFields, LongitudeIsTheFractionsOwn) {
  std::mt19937 rng(59);
  for (int nl = 1; nl <= 59; ++nl) {
    for (bool odd : {false, true}) {
      for (int i = 0; i < 100'000; ++i) ExpectSameLongitude(nl, rng() & 0x1FFFF, rng() & 0x1FFFF, odd);
      for (uint32_t v : {0u, 1u, 65535u, 65536u, 131071u}) {
        for (uint32_t w : {0u, 1u, 65535u, 65536u, 131071u}) ExpectSameLongitude(nl, v, w, odd);
      }
      // Where the zone index steps, and beside it.
      for (uint32_t e = 0; e < (1u << 17); e += 97) {
        const int64_t x = int64_t{nl - 1} * e + 65536;
        for (int m = -60; m <= 60; m += 11) {
          const int64_t o = (x - int64_t{m} * 131072) / nl;
          for (int64_t d = -1; d <= 1; ++d) {
            if (o + d >= 0 && o + d < (1 << 17)) ExpectSameLongitude(nl, e, static_cast<uint32_t>(o + d), odd);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane::modes
