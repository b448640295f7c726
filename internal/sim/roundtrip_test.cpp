// The encoder held against the decoder: every message kind decodes to the
// fields it was built from (positions within 5 m, everything else equal), one
// frame at a time and for every frame of a simulated sky.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/modes/decoder.h"
#include "internal/sim/codes.h"
#include "internal/sim/encoder.h"
#include "internal/sim/framing.h"
#include "internal/sim/geo.h"
#include "internal/sim/sky.h"

namespace corvane::modes {
// GoogleTest finds this function through the namespace of Aircraft, so it has to live in
// corvane::modes. It makes a failed comparison of two aircraft readable; GroundKnown, StatusKnown
// and Alert are not part of the text.
void PrintTo(const Aircraft& a, std::ostream* os) {
  *os << fmt::format(
      "{{ICAO24 {:06X} Callsign '{}' Lat {:.6f} Lon {:.6f} Alt {} VR {} GS {} Track {} Cat '{}' Squawk '{}' "
      "Emergency '{}' OnGround {} NACp {} NACv {} SIL {} SelAlt {} Baro {}}}",
      a.ICAO24, a.Callsign, a.Latitude, a.Longitude, a.Altitude, a.VerticalRate, a.GroundSpeed, a.Track, a.Category,
      a.Squawk, a.Emergency, a.OnGround, a.NACp, a.NACv, a.SIL, a.SelectedAltitude, a.BaroSetting);
}
}  // namespace corvane::modes

namespace corvane::sim {
namespace {

using modes::Aircraft;

constexpr uint32_t kIcao = 0x4CA2D6;
constexpr LatLon kReceiver{51.47, -0.46};

// Wraps a payload as if received at simulated second t. The 1000 s offset keeps the stamp away
// from zero at t = 0; t = 0.5 gives 1000.5 * 12,000,000 = 12,006,000,000 ticks. ReceivedAt is the
// real clock and does not follow t.
beast::Message Frame(const beast::Payload& p, double t) {
  beast::Message m;
  m.Type = FrameType(p.size());
  m.Timestamp = static_cast<uint64_t>(std::llround((1000.0 + t) * kTicksPerSecond));
  m.Signal = 100;
  m.Data = p;
  m.ReceivedAt = common::Time::Now();
  return m;
}

double Meters(double lat1, double lon1, double lat2, double lon2) {
  return DistanceKm({lat1, lon1}, {lat2, lon2}) * 1000.0;
}

// One row of the table: payloads to feed in order and the aircraft the last of them must produce.
struct Case {
  std::string name;
  std::vector<beast::Payload> frames;  // all decoded in turn; the last one is checked
  Aircraft want;
  bool position = false;  // Latitude/Longitude of `want` are checked within 5 m
};

// Fields that `fill` leaves alone keep their defaults and are compared too, so a row also fails
// when the decoder reports something its message does not carry.
Aircraft Want(std::function<void(Aircraft&)> fill) {
  Aircraft a;
  a.ICAO24 = kIcao;
  fill(a);
  return a;
}

// `want` holds values as they read back, not as they went in: callsigns are padded to eight
// characters and coarse fields are given on their coding steps. Position rows need two frames
// because a compact position is resolved from an even and an odd half, and both orders appear for
// airborne and surface traffic. StatusKnown is expected in the DF4 and DF5 rows alone.
std::vector<Case> Cases() {
  const LatLon air{51.6213, -0.1942}, ground{51.4712, -0.4533}, south{-33.9461, 151.1772};
  return {
      {"identification",
       {EncodeIdentification(kIcao, 5, {.type_code = 4, .category = 3, .callsign = "BAW123"})},
       Want([](Aircraft& a) { a.Callsign = "BAW123  ", a.Category = "Medium 34000-136000kg", a.GroundKnown = true; })},
      {"identification heavy, eight characters",
       {EncodeIdentification(kIcao, 5, {.type_code = 4, .category = 5, .callsign = "UAE12AB9"})},
       Want([](Aircraft& a) { a.Callsign = "UAE12AB9", a.Category = "Heavy > 136000kg", a.GroundKnown = true; })},
      {"identification ground vehicle",
       {EncodeIdentification(kIcao, 4, {.type_code = 2, .category = 3, .callsign = "TUG07"})},
       Want([](Aircraft& a) {
         // A surface vehicle category implies being on the ground, so OnGround is expected
         // although no position was sent.
         a.Callsign = "TUG07   ", a.Category = "Surface Service Vehicle", a.OnGround = a.GroundKnown = true;
       })},
      {"airborne position, odd last",
       {EncodeAirbornePosition(kIcao, 5, {.altitude_ft = 35000, .lat = air.lat, .lon = air.lon, .odd = false}),
        EncodeAirbornePosition(kIcao, 5, {.altitude_ft = 35000, .lat = air.lat, .lon = air.lon, .odd = true})},
       Want(
           [&](Aircraft& a) { a.Altitude = 35000, a.Latitude = air.lat, a.Longitude = air.lon, a.GroundKnown = true; }),
       true},
      {"airborne position, even last, 25 ft steps",
       {EncodeAirbornePosition(kIcao, 5, {.altitude_ft = 4325, .lat = air.lat, .lon = air.lon, .odd = true}),
        EncodeAirbornePosition(kIcao, 5, {.altitude_ft = 4325, .lat = air.lat, .lon = air.lon, .odd = false})},
       Want([&](Aircraft& a) { a.Altitude = 4325, a.Latitude = air.lat, a.Longitude = air.lon, a.GroundKnown = true; }),
       true},
      {"airborne position, southern and eastern",
       {EncodeAirbornePosition(kIcao, 5, {.altitude_ft = 1000, .lat = south.lat, .lon = south.lon, .odd = false}),
        EncodeAirbornePosition(kIcao, 5, {.altitude_ft = 1000, .lat = south.lat, .lon = south.lon, .odd = true})},
       Want([&](Aircraft& a) {
         // A negative latitude and a large eastern longitude exercise the wrap-around of the
         // compact coordinates.
         a.Altitude = 1000, a.Latitude = south.lat, a.Longitude = south.lon, a.GroundKnown = true;
       }),
       true},
      {"surface position, taxiing",
       {EncodeSurfacePosition(kIcao, 4,
                              {.ground_speed_kt = 17,
                               .track_valid = true,
                               .track_deg = 270,
                               .lat = ground.lat,
                               .lon = ground.lon,
                               .odd = false}),
        EncodeSurfacePosition(kIcao, 4,
                              {.ground_speed_kt = 17,
                               .track_valid = true,
                               .track_deg = 270,
                               .lat = ground.lat,
                               .lon = ground.lon,
                               .odd = true})},
       Want([&](Aircraft& a) {
         // 270 degrees is exactly 96 of the 128 surface track steps of 2.8125 degrees, so it
         // survives coding unchanged.
         a.OnGround = a.GroundKnown = true, a.GroundSpeed = 17, a.Track = 270, a.Latitude = ground.lat,
         a.Longitude = ground.lon;
       }),
       true},
      {"surface position, stopped",
       {EncodeSurfacePosition(kIcao, 4,
                              {.ground_speed_kt = 0,
                               .track_valid = true,
                               .track_deg = 90,
                               .lat = ground.lat,
                               .lon = ground.lon,
                               .odd = true}),
        EncodeSurfacePosition(kIcao, 4,
                              {.ground_speed_kt = 0,
                               .track_valid = true,
                               .track_deg = 90,
                               .lat = ground.lat,
                               .lon = ground.lon,
                               .odd = false})},
       Want([&](Aircraft& a) {
         // GroundSpeed stays at its default here, since the encoded speed is zero.
         a.OnGround = a.GroundKnown = true, a.Track = QuantizeSurfaceTrack(90), a.Latitude = ground.lat,
         a.Longitude = ground.lon;
       }),
       true},
      {"velocity climbing north-east",
       {EncodeVelocity(kIcao, 5, {.ground_speed_kt = 450, .track_deg = 45, .vertical_rate_fpm = 1792, .nac_v = 2})},
       Want([](Aircraft& a) {
         // Speed travels as whole-knot east and north components: 450 kt at 45 degrees gives 318
         // and 318, whose length of 449.7 rounds back to 450. The climb of 1792 ft/min is 28 steps
         // of 64, so it is exact.
         a.GroundSpeed = 450, a.Track = 45, a.VerticalRate = 1792, a.NACv = 2, a.GroundKnown = true;
       })},
      {"velocity descending south-west",
       {EncodeVelocity(kIcao, 5, {.ground_speed_kt = 250, .track_deg = 223, .vertical_rate_fpm = -1024, .nac_v = 1})},
       Want([](Aircraft& a) {
         // The components round to 170 west and 183 south, giving 249.8 kt at 222.9 degrees, which
         // rounds to the values below.
         a.GroundSpeed = 250, a.Track = 223, a.VerticalRate = -1024, a.NACv = 1, a.GroundKnown = true;
       })},
      {"velocity level due west",
       {EncodeVelocity(kIcao, 5, {.ground_speed_kt = 130, .track_deg = 270, .vertical_rate_fpm = 0, .nac_v = 1})},
       Want([](Aircraft& a) { a.GroundSpeed = 130, a.Track = 270, a.NACv = 1, a.GroundKnown = true; })},
      {"target state, standard setting",
       {EncodeTargetState(kIcao, 5, {.selected_altitude_ft = 36000, .baro_setting_hpa = 1013.25})},
       Want([](Aircraft& a) {
         // The setting is coded in steps of 0.8 hPa, and 1013.25 lies between 1012.8 and 1013.6,
         // so the expected value goes through the quantizer. The local QNH row uses 1012.8, a step
         // of its own.
         a.SelectedAltitude = 36000, a.BaroSetting = QuantizeBaroSetting(1013.25), a.GroundKnown = true;
       })},
      {"target state, local QNH",
       {EncodeTargetState(kIcao, 5, {.selected_altitude_ft = 4000, .baro_setting_hpa = 1012.8})},
       Want([](Aircraft& a) { a.SelectedAltitude = 4000, a.BaroSetting = 1012.8, a.GroundKnown = true; })},
      {"operational status airborne",
       {EncodeOperationalStatus(kIcao, 5, {.surface = false, .nac_p = 10, .sil = 3})},
       Want([](Aircraft& a) { a.NACp = 10, a.SIL = 3, a.GroundKnown = true; })},
      {"operational status surface",
       {EncodeOperationalStatus(kIcao, 4, {.surface = true, .nac_p = 9, .sil = 2})},
       Want([](Aircraft& a) { a.NACp = 9, a.SIL = 2, a.OnGround = a.GroundKnown = true; })},
      {"emergency status",
       {EncodeEmergencyStatus(kIcao, 5, {.state = 1, .squawk_octal = 07700})},
       Want([](Aircraft& a) { a.Emergency = "General Emergency", a.GroundKnown = true; })},
      {"emergency status, none",
       {EncodeEmergencyStatus(kIcao, 5, {.state = 0, .squawk_octal = 02345})},
       Want([](Aircraft& a) { a.Emergency = "None", a.GroundKnown = true; })},
      {"DF4 altitude reply", {EncodeAltitudeReply(kIcao, kStatusAirborne, 38000)}, Want([](Aircraft& a) {
         a.Altitude = 38000, a.GroundKnown = a.StatusKnown = true;
       })},
      {"DF4 altitude reply, ground", {EncodeAltitudeReply(kIcao, kStatusGround, 0)}, Want([](Aircraft& a) {
         // Altitude 0 was encoded and is left at its default in the expected aircraft.
         a.OnGround = a.GroundKnown = a.StatusKnown = true;
       })},
      {"DF5 identity reply, emergency",
       {EncodeIdentityReply(kIcao, kStatusAlertAirborne, 07700)},
       Want([](Aircraft& a) { a.Squawk = "7700", a.Alert = a.GroundKnown = a.StatusKnown = true; })},
      {"DF5 identity reply", {EncodeIdentityReply(kIcao, kStatusAirborne, 00123)}, Want([](Aircraft& a) {
         // Squawk arguments are octal literals, one octal digit per code digit. The text form must
         // keep its leading zero.
         a.Squawk = "0123", a.GroundKnown = a.StatusKnown = true;
       })},
      {"DF11 all-call reply", {EncodeAllCallReply(kIcao, 5)}, Want([](Aircraft& a) { a.GroundKnown = true; })},
  };
}

// Runs each row through a fresh decoder of both forms, so nothing learned from one row can help
// another. An all-call reply comes first, then the row's frames, and the last result is compared
// as a whole aircraft after position and pressure have been checked with a tolerance.
TEST(RoundTripTest, EveryMessageKindDecodesToWhatWasEncoded) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Both decoder forms: the dump tool's checks the parity of every format it can.
    for (bool dump : {false, true}) {
      auto decoder = dump ? modes::NewDecoder(0.0, 0.0) : modes::NewDecoder();
      std::ostringstream console;
      decoder->SetConsole(&console);
      if (!dump) decoder->SetReceiverPosition(kReceiver.lat, kReceiver.lon);
      common::Result<Aircraft> got = common::Error::New("no frame");
      // An all-call reply that says nothing of the ground vouches for the
      // address of the replies that carry it in their parity.
      ASSERT_TRUE(decoder->Decode(Frame(EncodeAllCallReply(kIcao, 6), 0)).ok());
      // Frames are half a second apart, so an even and an odd position count as a recent pair.
      // Each result replaces the one before, leaving the last for the checks.
      for (size_t i = 0; i < c.frames.size(); ++i) got = decoder->Decode(Frame(c.frames[i], 0.5 * i));
      ASSERT_TRUE(got.ok()) << got.error().message() << (dump ? " (dump form)" : "");
      // The skip comes after the ok() check: the dump form must still accept the surface frames,
      // and just their decoded fields go unchecked.
      if (dump && c.position && c.want.OnGround) continue;  // no surface reference in the dump form
      Aircraft want = c.want;
      if (c.position) {
        EXPECT_LT(Meters(got->Latitude, got->Longitude, want.Latitude, want.Longitude), 5.0)
            << got->Latitude << "," << got->Longitude;
        // Once within 5 m, the decoded position is copied into the expected aircraft so that the
        // full comparison below tests the other fields exactly. Rows without a position skip this
        // and must match the default coordinates.
        want.Latitude = got->Latitude;
        want.Longitude = got->Longitude;
      }
      // Decimal steps such as 0.8 have no exact binary form, so two ways of computing the setting
      // may differ in the last bits.
      if (std::fabs(got->BaroSetting - want.BaroSetting) < 1e-9) want.BaroSetting = got->BaroSetting;
      want.Extended = got->Extended;  // the readsb-style fields have a table of their own
      EXPECT_EQ(*got, want) << (dump ? "dump form" : "server form");
    }
  }
}

// Sweeps speed and track in uneven steps, so the rounding of the components falls differently from
// point to point. VelocityTarget supplies the expected reading, because the requested values
// cannot come back exactly from whole-knot components.
TEST(RoundTripTest, VelocityComponentsReadBackAsSpeedAndTrack) {
  auto decoder = modes::NewDecoder();
  int checked = 0;
  for (double speed = 100.3; speed <= 600; speed += 6.7) {
    for (double track = 0.2; track < 360; track += 0.9) {
      const VelocityReadback want = VelocityTarget(speed, track);
      auto got = decoder->Decode(Frame(EncodeVelocity(kIcao, 5, {.ground_speed_kt = speed, .track_deg = track}), 0));
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(got->GroundSpeed, want.ground_speed) << speed << " kt " << track << " deg";
      // Both sides are reduced because a track just below north may round to 360, which is the
      // same heading as 0.
      ASSERT_EQ(got->Track % 360, want.track % 360) << speed << " kt " << track << " deg";
      ++checked;
    }
  }
  // 75 speeds times 400 tracks make 30,000 checks; the bound catches a sweep that was shortened by
  // mistake.
  EXPECT_GT(checked, 25000);
}

TEST(RoundTripTest, PositionsAcrossTheGlobeWithin5m) {
  for (double lat = -84.7; lat < 85; lat += 3.3) {
    for (double lon = -179.6; lon < 180; lon += 7.1) {
      // A new decoder for each point keeps the last position from influencing one hundreds of
      // kilometres away. No receiver position is set, since an even and odd airborne pair resolves
      // without a reference.
      auto decoder = modes::NewDecoder();
      ASSERT_TRUE(
          decoder
              ->Decode(Frame(
                  EncodeAirbornePosition(kIcao, 5, {.altitude_ft = 30000, .lat = lat, .lon = lon, .odd = false}), 0))
              .ok());
      // The odd half completes the pair; the even frame before it need only be accepted.
      auto got = decoder->Decode(
          Frame(EncodeAirbornePosition(kIcao, 5, {.altitude_ft = 30000, .lat = lat, .lon = lon, .odd = true}), 0.5));
      ASSERT_TRUE(got.ok());
      EXPECT_LT(Meters(got->Latitude, got->Longitude, lat, lon), 5.0) << lat << "," << lon;
    }
  }
}

// Every frame a receiver hears in two minutes of a simulated sky, checked
// against the state of the aircraft that sent it.
TEST(RoundTripTest, SimulatedSkyDecodesToTheTraffic) {
  // Traffic at 120 km is at 0.3 of the receiver's 400 km range, well below the 0.7 where Sky
  // begins to drop frames at random. Low aircraft can still be beyond the radio horizon.
  TrafficConfig tc{.aircraft = 60, .origin = kReceiver, .radius_km = 120, .seed = 42};
  Sky sky(tc, {{.pos = kReceiver, .range_km = 400}});
  sky.mutable_traffic().StartEmergency(20, 60);
  auto decoder = modes::NewDecoder();
  decoder->SetReceiverPosition(kReceiver.lat, kReceiver.lon);

  std::map<MessageKind, int> seen;
  // Keeps the true position behind the latest even and the latest odd frame of each aircraft.
  std::map<size_t, std::map<bool, LatLon>> last_pos;  // aircraft -> odd? -> position
  int positions = 0;
  std::vector<std::vector<ReceivedFrame>> heard;
  std::set<uint32_t> checked;  // addresses heard in an all-call or a squitter
  int unverified = 0;
  for (int step = 0; step < 1200; ++step) {
    // This has to be a copy taken before AdvanceTo, which moves the traffic once the frames are
    // built. Each pass covers a single 0.1 s traffic step, so one snapshot fits its frames; a
    // longer advance would mix several states.
    const std::vector<SimAircraft> before =
        sky.traffic().aircraft();  // the state every frame of the step is built from
    // AdvanceTo appends to the lists it is given, so the frames of the last step must be cleared
    // first.
    heard.assign(1, {});
    sky.AdvanceTo(0.1 * (step + 1), heard);
    for (const ReceivedFrame& f : heard[0]) {
      // The index refers to the transmissions of the latest AdvanceTo and would be stale after
      // another call.
      const Transmission& tx = sky.last_transmissions()[f.transmission];
      const SimAircraft& a = before[f.aircraft];
      beast::Message m = Frame(f.payload, f.t);
      // Replaces the stamp made by Frame with the receiver's own clock, which starts at a random
      // count.
      m.Timestamp = f.timestamp;
      auto got = decoder->Decode(m);
      const bool reply = f.kind == MessageKind::kAltitudeReply || f.kind == MessageKind::kIdentityReply;
      if (reply && !checked.count(a.id.icao)) {
        // Its address is in the parity and nothing has vouched for it yet.
        ASSERT_FALSE(got.ok());
        ++unverified;
        continue;
      }
      if (!reply) checked.insert(a.id.icao);
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(got->ICAO24, a.id.icao);
      ++seen[f.kind];
      switch (f.kind) {
        case MessageKind::kIdentification:
          EXPECT_EQ(got->Callsign, fmt::format("{:<8}", a.id.callsign));
          EXPECT_FALSE(got->Category.empty());
          break;
        case MessageKind::kPosition: {
          // The even/odd flag is bit 22 of the message field that begins at byte 4, hence byte 6
          // and mask 0x04.
          const bool odd = (f.payload[6] & 0x04) != 0;
          last_pos[f.aircraft][odd] = tx.pos;
          if (a.on_ground) {
            EXPECT_TRUE(got->OnGround);
            // Surface speed is coded in uneven steps, so the expected value makes the same trip
            // through the movement code before rounding.
            EXPECT_EQ(got->GroundSpeed, std::lround(MovementSpeed(MovementCode(a.speed_kt))));
            EXPECT_EQ(got->Track, QuantizeSurfaceTrack(a.track_deg));
          } else {
            EXPECT_EQ(got->Altitude, QuantizeAltitude(static_cast<int>(std::lround(tx.alt_ft))));
          }
          // Coordinates of 0,0 stand for no position yet, as when just one half of a pair has been
          // heard.
          if (got->Latitude != 0 || got->Longitude != 0) {
            ++positions;
            // The result may belong to either half of the pair, so the nearer one counts. At 450
            // kt an aircraft covers about 116 m in half a second, so 5 m still ties the result to
            // a particular transmission.
            double best = 1e9;
            for (const auto& [o, p] : last_pos[f.aircraft])
              best = std::min(best, Meters(got->Latitude, got->Longitude, p.lat, p.lon));
            EXPECT_LT(best, 5.0) << a.id.callsign << (a.on_ground ? " on the ground" : " airborne");
          }
          break;
        }
        case MessageKind::kVelocity: {
          const VelocityReadback want = VelocityTarget(a.speed_kt, a.track_deg);
          EXPECT_EQ(got->GroundSpeed, want.ground_speed);
          EXPECT_EQ(got->Track % 360, want.track % 360);
          EXPECT_EQ(got->VerticalRate, QuantizeVerticalRate(static_cast<int>(std::lround(a.vrate_fpm))));
          EXPECT_EQ(got->NACv, a.id.nac_v);
          break;
        }
        case MessageKind::kTargetState:
          EXPECT_EQ(got->SelectedAltitude, QuantizeSelectedAltitude(static_cast<int>(a.target_alt_ft)));
          EXPECT_NEAR(got->BaroSetting, QuantizeBaroSetting(a.baro_setting()), 1e-9);
          break;
        case MessageKind::kOperationalStatus:
          EXPECT_EQ(got->NACp, a.id.nac_p);
          EXPECT_EQ(got->SIL, a.id.sil);
          break;
        case MessageKind::kAircraftStatus:
          EXPECT_EQ(got->Emergency, a.emergency() ? "General Emergency" : "None");
          break;
        case MessageKind::kAltitudeReply:
          // Uses the altitude at the moment of transmission, which can differ from that at the
          // start of the step.
          EXPECT_EQ(got->Altitude, QuantizeAltitude(static_cast<int>(std::lround(tx.alt_ft))));
          EXPECT_TRUE(got->GroundKnown && got->StatusKnown);
          EXPECT_EQ(got->OnGround, a.on_ground);
          EXPECT_EQ(got->Alert, a.emergency());
          break;
        case MessageKind::kIdentityReply:
          // Squawks are held as numbers and read as four octal digits, zeros in front included.
          EXPECT_EQ(got->Squawk, fmt::format("{:04o}", a.squawk()));
          EXPECT_TRUE(got->GroundKnown && got->StatusKnown);
          EXPECT_EQ(got->OnGround, a.on_ground);
          break;
        case MessageKind::kAllCall:
          EXPECT_TRUE(got->GroundKnown);
          EXPECT_EQ(got->OnGround, a.on_ground);
          break;
      }
    }
  }
  // Guards the switch above: a message kind that was never sent would otherwise go untested
  // without a failure.
  EXPECT_EQ(seen.size(), kMessageKinds) << "every message kind was heard";
  EXPECT_LT(unverified, 200) << "only replies before an aircraft's first all-call or squitter";
  // Asks for more than 100 positions per aircraft on average over the 120 simulated seconds.
  EXPECT_GT(positions, 60 * 100);
}

}  // namespace
}  // namespace corvane::sim
