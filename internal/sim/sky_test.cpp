// The traffic model and the radio model: a reproducible sky of plausible
// aircraft, transmission rates of real transponders, and receivers that hear
// what is in their range with a signal that falls with distance.
#include "internal/sim/sky.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/sim/framing.h"
#include "internal/sim/traffic.h"

namespace corvane::sim {
namespace {

constexpr LatLon kOrigin{51.47, -0.46};

// Both skies are stepped by the same amounts, because the way time is cut into slices decides when
// random numbers are drawn; equal seeds alone would not give equal positions.
TEST(TrafficTest, SameSeedSameSky) {
  TrafficConfig tc{.aircraft = 30, .origin = kOrigin, .radius_km = 100, .seed = 7};
  Traffic a(tc), b(tc);
  a.Step(60);
  b.Step(60);
  ASSERT_EQ(a.aircraft().size(), 30u);
  for (size_t i = 0; i < a.aircraft().size(); ++i) {
    EXPECT_EQ(a.aircraft()[i].id.icao, b.aircraft()[i].id.icao);
    EXPECT_EQ(a.aircraft()[i].id.callsign, b.aircraft()[i].id.callsign);
    EXPECT_DOUBLE_EQ(a.aircraft()[i].pos.lat, b.aircraft()[i].pos.lat);
  }
  tc.seed = 8;
  Traffic c(tc);
  // Stepping leaves identities alone, so an address from the stepped sky can be compared with one
  // from a fresh sky.
  EXPECT_NE(a.aircraft()[0].id.icao, c.aircraft()[0].id.icao);
}

TEST(TrafficTest, FleetIsDistinctAndPlausibleForAnHour) {
  Traffic t({.aircraft = 200, .origin = kOrigin, .radius_km = 150, .seed = 3});
  std::set<uint32_t> icaos;
  std::set<std::string> callsigns;
  for (const SimAircraft& a : t.aircraft()) {
    icaos.insert(a.id.icao);
    callsigns.insert(a.id.callsign);
    EXPECT_GT(a.id.icao, 0u);
    EXPECT_LE(a.id.icao, 0xFFFFFFu);
    EXPECT_LE(a.id.callsign.size(), 8u);
    EXPECT_NE(a.squawk(), 07700);
  }
  // A set drops duplicates, so the full size proves that no two aircraft share an address or a
  // callsign.
  EXPECT_EQ(icaos.size(), 200u);
  EXPECT_EQ(callsigns.size(), 200u);

  int climbing = 0, descending = 0, ground = 0, emergencies = 0;
  for (int minute = 0; minute < 60; ++minute) {
    t.Step(60);
    for (const SimAircraft& a : t.aircraft()) {
      const double km = DistanceKm(kOrigin, a.pos);
      if (a.on_ground) {
        ++ground;
        // Taxi waypoints lie at most 1.8 km from the origin; the rest of the 3 km is room for
        // turns.
        EXPECT_LT(km, 3.0);
        EXPECT_LE(a.speed_kt, 30);
        EXPECT_EQ(a.alt_ft, 0);
        continue;
      }
      // Waypoints stay within 0.9 of the radius, 135 km here, and starting points within 150 km,
      // so 195 km leaves room for wide turns.
      EXPECT_LT(km, 150 * 1.3) << a.id.callsign;
      // The bound sits below the lowest min_alt of 500 ft. A rotorcraft placed at 500 ft as
      // descending gets a target of 1,000 ft after rounding but starts at -600 fpm; at 300 fpm per
      // second it needs 2 s to stop sinking and loses about 8 ft.
      EXPECT_GE(a.alt_ft, 400);
      EXPECT_LE(a.alt_ft, 45000);
      EXPECT_GE(a.speed_kt, 80);
      EXPECT_LE(a.speed_kt, 520);
      EXPECT_LE(std::abs(a.vrate_fpm), 4000);
      climbing += a.vrate_fpm > 300;
      descending += a.vrate_fpm < -300;
      if (a.emergency()) {
        ++emergencies;
        EXPECT_EQ(a.squawk(), 07700);
        EXPECT_EQ(a.emergency_state(), 1);
      }
    }
  }
  EXPECT_GT(climbing, 60 * 20);
  EXPECT_GT(descending, 60 * 20);
  // Integer division makes this 12 aircraft, counted once in each of 60 minutes: 720. It is exact
  // because stepping never moves an aircraft between ground and air.
  EXPECT_EQ(ground, 60 * (200 / 16));
  // The first emergency starts within about 240 s and lasts at least 120 s, so sampling once a
  // minute cannot miss it.
  EXPECT_GT(emergencies, 0) << "now and then one aircraft squawks 7700";
}

TEST(TrafficTest, LegsAreSmooth) {
  Traffic t({.aircraft = 40, .origin = kOrigin, .radius_km = 150, .seed = 11});
  std::vector<SimAircraft> prev = t.aircraft();
  for (int i = 0; i < 600; ++i) {
    t.Step(1.0);
    for (size_t k = 0; k < prev.size(); ++k) {
      const SimAircraft& a = t.aircraft()[k];
      // Ground traffic turns at up to 12 degrees and brakes at 3 kt per second, beyond the limits
      // checked below.
      if (a.on_ground) continue;
      EXPECT_LE(std::abs(AngleDiff(a.track_deg, prev[k].track_deg)), 5.01) << "turn rate";
      EXPECT_LE(std::abs(a.speed_kt - prev[k].speed_kt), 1.01) << "acceleration";
      // The speed before the step is good enough: it changes by at most 1 kt within the second,
      // which is about 0.0005 km, while 460 kt covers 0.237 km.
      EXPECT_NEAR(DistanceKm(prev[k].pos, a.pos), prev[k].speed_kt * kKmPerNm / 3600, 0.01);
    }
    prev = t.aircraft();
  }
}

TEST(SkyTest, TransmissionRatesOfRealTransponders) {
  Sky sky({.aircraft = 50, .origin = kOrigin, .radius_km = 100, .seed = 5}, {{.pos = kOrigin, .range_km = 1000}});
  std::vector<std::vector<ReceivedFrame>> heard;
  std::map<MessageKind, int> count;
  int airborne = 0;
  for (const SimAircraft& a : sky.traffic().aircraft()) airborne += !a.on_ground;
  for (int s = 1; s <= 300; ++s) {
    sky.AdvanceTo(s, heard);
    // The list covers just the latest AdvanceTo, so it must be counted after each call. It
    // includes what no receiver heard, which keeps the radio model out of the rates.
    for (const Transmission& tx : sky.last_transmissions()) ++count[tx.kind];
  }
  // Per airborne aircraft over 300 s: positions and velocities twice a second,
  // identification every 5 s, acquisition squitters once a second.
  const double per = 300.0 * airborne;
  EXPECT_NEAR(count[MessageKind::kVelocity] / per, 2.0, 0.1);
  EXPECT_NEAR(count[MessageKind::kAllCall] / (300.0 * 49), 1.0, 0.1);  // all but the ground vehicle
  EXPECT_NEAR(count[MessageKind::kIdentification] / (300.0 * 50), 0.2, 0.02);
  // There is no upper bound because ground traffic sends positions too, while `per` counts
  // airborne aircraft alone.
  EXPECT_GT(count[MessageKind::kPosition] / per, 1.9);
  EXPECT_GT(count[MessageKind::kOperationalStatus], 0);
  EXPECT_GT(count[MessageKind::kTargetState], 0);
  EXPECT_GT(count[MessageKind::kAltitudeReply], 0);
  EXPECT_GT(count[MessageKind::kIdentityReply], 0);
}

TEST(SkyTest, ReceiversHearTheirRangeWithSignalFallingWithDistance) {
  const LatLon west = Destination(kOrigin, 270, 60), east = Destination(kOrigin, 90, 60);
  Sky sky({.aircraft = 80, .origin = kOrigin, .radius_km = 200, .seed = 9},
          {{.pos = west, .range_km = 120}, {.pos = east, .range_km = 120}});
  std::vector<std::vector<ReceivedFrame>> heard;
  sky.AdvanceTo(20, heard);
  ASSERT_EQ(heard.size(), 2u);
  std::set<size_t> by[2];
  for (size_t r = 0; r < 2; ++r) {
    ASSERT_FALSE(heard[r].empty());
    uint64_t last = 0;
    for (const ReceivedFrame& f : heard[r]) {
      by[r].insert(f.aircraft);
      EXPECT_GE(f.signal, 1);
      EXPECT_GE(f.timestamp, last) << "receiver clock runs forward";
      last = f.timestamp;
      // This is the position at the end of the 20 s, not at reception. An aircraft at 490 kt
      // covers about 5 km in that time, hence the 10 km of slack.
      const LatLon p = sky.traffic().aircraft()[f.aircraft].pos;
      EXPECT_LT(DistanceKm(sky.receivers()[r].pos, p), 120 + 10);
    }
  }
  std::vector<size_t> both;
  // set_intersection needs sorted input, which std::set gives by its iteration order.
  std::set_intersection(by[0].begin(), by[0].end(), by[1].begin(), by[1].end(), std::back_inserter(both));
  EXPECT_FALSE(both.empty()) << "some aircraft are heard by both receivers";
  EXPECT_LT(both.size(), by[0].size()) << "and some by one only";

  // Mean signal near and far.
  double near_sum = 0, far_sum = 0;
  int near_n = 0, far_n = 0;
  for (const ReceivedFrame& f : heard[0]) {
    const double km = DistanceKm(west, sky.traffic().aircraft()[f.aircraft].pos);
    if (km < 40) near_sum += f.signal, ++near_n;
    if (km > 90) far_sum += f.signal, ++far_n;
  }
  ASSERT_GT(near_n, 0);
  ASSERT_GT(far_n, 0);
  // Power falls with the square of the distance and the signal byte is its root, so the byte falls
  // with the distance itself: for equal transmitters, 40 km against 90 km is a ratio of 2.25.
  EXPECT_GT(near_sum / near_n, 2 * far_sum / far_n);
}

TEST(RadioTest, SignalByteIsTheRootOfPower) {
  EXPECT_EQ(SignalByte(1.0), 255);
  // The root of 0.25 is 0.5, and 127.5 rounds up to 128.
  EXPECT_EQ(SignalByte(0.25), 128);  // -6 dBFS
  EXPECT_EQ(SignalByte(0.01), 26);   // -20 dBFS
  EXPECT_EQ(SignalByte(0), 1);       // 0 is reserved for "no level"
  EXPECT_DOUBLE_EQ(ReceivedPower(1.0, 5.0), 1.0);
  EXPECT_DOUBLE_EQ(ReceivedPower(1.0, 50.0), 0.01);
  EXPECT_LT(RadioHorizonKm(30, 0), 40);
  EXPECT_GT(RadioHorizonKm(30, 35000), 400);
}

}  // namespace
}  // namespace corvane::sim
