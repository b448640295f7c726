#include "internal/merger/lean.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "tests/support/test_zone.h"
#include "internal/merger/json.h"
#include "internal/merger/merger.h"
#include "internal/merger/test_support.h"

namespace corvane::merger {
namespace {

using modes::Aircraft;
using nlohmann::json;
using testing::At;

// A coordinate of exactly 0 counts as no position. The stream and Truth must use this same filter,
// or their sets of aircraft would differ.
bool Positioned(const AircraftState& s) { return s.Aircraft.Latitude != 0 && s.Aircraft.Longitude != 0; }

// Gives the whole seconds that Advance takes as its timestamp, rounded down.
int64_t Seconds(const common::Time& t) {
  return std::chrono::floor<std::chrono::seconds>(t.wall.time_since_epoch()).count();
}

// The lean picture of a snapshot, worked out from the full form: every
// positioned aircraft without its histories, with its trail.
json Truth(const AircraftMap& snap, int64_t timestamp) {
  std::string full;
  {
    common::JsonWriter w(full);
    WriteJSON(w, snap, Positioned);
    EXPECT_TRUE(w.ok());
  }
  json picture = json::parse(full);
  const int64_t cutoff = (timestamp - kTrailSeconds) * 1000;
  for (auto& [key, plane] : picture.items()) {
    // The key is the address in hex, so reading it in base 16 leads back to the state and its
    // histories.
    const AircraftState& s = snap.at(static_cast<uint32_t>(std::stoul(key, nullptr, 16)));
    for (const char* h : {"position_history", "signal_history", "altitude_history", "speed_history"}) plane.erase(h);
    // Built straight from the history rather than with the stream's own code, so a mistake there
    // cannot cancel itself out here.
    json trail = json::array();
    const size_t n = s.PositionHistory.size();
    // Takes the newest kTrailLimit points first and applies the age limit afterwards, in the same
    // order as the stream. With 700 points held it would start at index 200.
    for (size_t i = n > kTrailLimit ? n - kTrailLimit : 0; i < n; ++i) {
      const PositionPoint& p = s.PositionHistory[i];
      const int64_t ms = std::chrono::floor<std::chrono::milliseconds>(p.Time.time_since_epoch()).count();
      if (ms < cutoff) continue;
      trail.push_back(
          {ms, p.Latitude, p.Longitude, p.Altitude != 0 ? json(p.Altitude) : json(nullptr), p.Source.str()});
    }
    // Where the member stands does not matter: json compares objects by key and value.
    plane["trail"] = trail;
  }
  return picture;
}

// A page's picture, kept from the stream as the protocol says.
struct Client {
  json aircraft = json::object();
  json sources, stats;
  uint64_t seq = 0;
  bool gap = false;

  // A failed ASSERT leaves only this function and not the calling test, whose comparison with the
  // truth then runs on a half-applied picture.
  void Apply(const std::string& text) {
    const json m = json::parse(text);
    const uint64_t s = m["seq"];
    const json& d = m["data"];
    // Replaces everything, whatever was held before, and takes over the seq so that the following
    // update continues from it.
    if (m["type"] == "initial_data") {
      aircraft = d["aircraft"];
      sources = d["sources"];
      stats = d["stats"];
      seq = s;
      return;
    }
    ASSERT_EQ(m["type"], "aircraft_update");
    // Updates are differences, so a skipped one cannot be made good; the gap is remembered for the
    // test to check.
    if (s != seq + 1) gap = true;
    seq = s;
    for (const auto& key : d["removed"]) {
      // Only aircraft the client already holds may be removed, so a key sent twice or never
      // announced fails here.
      ASSERT_TRUE(aircraft.contains(key)) << key;
      aircraft.erase(key.get<std::string>());
    }
    for (const auto& [key, change] : d["aircraft"].items()) {
      if (!aircraft.contains(key)) {
        // An unknown key must bring the full object, because there is nothing to merge a partial
        // one into. Two members from different parts of it stand for the rest.
        ASSERT_TRUE(change.contains("ICAO24") && change.contains("trail")) << "a new aircraft comes whole: " << key;
        aircraft[key] = change;
        continue;
      }
      for (const auto& [member, value] : change.items()) {
        if (member == "trail") {
          // Trail points are added to those held, whereas any other member is replaced by its new
          // value, nested objects included.
          for (const auto& p : value) aircraft[key]["trail"].push_back(p);
        } else {
          ASSERT_TRUE(aircraft[key].contains(member)) << member;
          aircraft[key][member] = value;
        }
      }
    }
    // Updates do not say which points have expired, so the client drops them itself from the
    // message's timestamp. This runs over all aircraft, also those without a change, and uses the
    // same limits as the stream.
    const int64_t cutoff = (m["timestamp"].get<int64_t>() - kTrailSeconds) * 1000;
    for (auto& [key, plane] : aircraft.items()) {
      json kept = json::array();
      for (const auto& p : plane["trail"]) {
        if (p[0].get<int64_t>() >= cutoff) kept.push_back(p);
      }
      while (kept.size() > kTrailLimit) kept.erase(kept.begin());
      plane["trail"] = kept;
    }
    // A missing member means unchanged, so the old value stays.
    if (d.contains("sources")) sources = d["sources"];
    if (d.contains("stats")) stats = d["stats"];
  }
};

// Runs away from UTC, so the local times in last_update and the like have an offset while the
// trail's Unix milliseconds do not.
class LeanTest : public ::testing::Test {
 private:
  common::testing::ScopedZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

// Drives a merger through random records, silences, source changes and
// bursts; after every second the stream's picture, kept by a client from
// the first initial_data on, equals the truth, and so does a fresh
// initial_data of that second.
TEST_F(LeanTest, ChangesAddUpToTheTruth) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  std::vector<SourceConfig> rx;
  for (const char* id : {"rx-a", "rx-b"}) {
    rx.push_back({.ID = id, .Latitude = 52, .Longitude = 4.5});
    m.AddSource(rx.back());
  }
  LeanStream lean(Positioned);
  // The same stream written aircraft by aircraft under the merger's locks.
  LeanStream visited(Positioned);
  std::mt19937 rng(15);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  Client client;
  Client late;  // joins half way
  bool started = false;
  common::Time now = At(0);
  for (int second = 0; second < 240; ++second) {
    // A few records for some of 40 aircraft, at times inside the second.
    const int records = pick(60);
    for (int r = 0; r < records; ++r) {
      const int plane = pick(40);
      // Aircraft 30 and up go silent now and then, long enough to go stale.
      if (plane >= 30 && (second / 50) % 2 == plane % 2) continue;
      Aircraft a{.ICAO24 = 0x3C0000u + static_cast<uint32_t>(plane) * 0x111u};
      switch (pick(5)) {
        case 0: a.Altitude = 1000 * pick(40); break;
        case 1: a.Squawk = std::to_string(1000 + pick(9)); break;
        case 2: a.Callsign = "TST" + std::to_string(pick(5)); break;
        case 3:
          a.GroundSpeed = 100 + pick(300);
          a.Track = pick(360);
          break;
        default:
          a.Latitude = 50 + pick(1000) * 1e-3;
          a.Longitude = 4 + pick(1000) * 1e-3;
          a.Altitude = pick(3) == 0 ? 0 : 30000 + pick(100);
      }
      const std::string& src = m.GetSources().size() > 2 && pick(3) == 0 ? std::string("rx-c") : rx[pick(2)].ID;
      now = now.Add(std::chrono::microseconds(1000 + pick(9000)));
      m.UpdateAircraft(src, a, -10 - pick(20), now);
    }
    // A burst: more points in a second than a trail may hold.
    if (second == 200) {
      for (int i = 0; i < 700; ++i) {
        now = now.Add(std::chrono::microseconds(900));
        m.UpdateAircraft("rx-a", Aircraft{.ICAO24 = 0x3C0000u, .Latitude = 51 + i * 1e-4, .Longitude = 5}, -5, now);
      }
    }
    if (second == 120) {
      rx.push_back({.ID = "rx-c", .Latitude = 51, .Longitude = 3});
      m.AddSource(rx.back());
    }
    if (second % 37 == 0) m.SetSourceActive(rx[pick(static_cast<int>(rx.size()))].ID, second % 2 == 0);
    if (second % 30 == 0) m.CleanupStale();
    now = At(second + 1);
    clock.Set(now);

    const AircraftMap snap = m.GetAircraft();
    const int64_t ts = Seconds(now);
    auto built = lean.Advance(snap, m.GetSources(), m.GetStatistics(), ts, /*initial=*/true);
    ASSERT_TRUE(built.has_value());
    // Newcomers only now and then, as in the push.
    const bool newcomers = second % 7 == 0;
    visited.Begin(ts, newcomers);
    m.ForEachAircraft([&](uint32_t icao, const AircraftState& s, const History<PositionPoint>& positions) {
      visited.Add(icao, s, positions);
    });
    const auto walked = visited.Finish(m.GetSources(), m.GetStatistics());
    ASSERT_TRUE(walked.has_value());
    ASSERT_EQ(walked->update, built->update) << "second " << second;
    if (newcomers) {
      ASSERT_EQ(walked->initial, built->initial) << "second " << second;
    } else {
      ASSERT_TRUE(walked->initial.empty());
    }
    const json truth = Truth(snap, ts);
    if (!started) {
      client.Apply(built->initial);
      started = true;
    } else {
      client.Apply(built->update);
    }
    if (second == 150) late.Apply(built->initial);
    if (second > 150) late.Apply(built->update);
    ASSERT_FALSE(client.gap) << second;
    ASSERT_EQ(client.aircraft, truth) << "second " << second;
    const json fresh = json::parse(built->initial)["data"];
    ASSERT_EQ(fresh["aircraft"], truth) << "second " << second;
    ASSERT_EQ(client.sources, fresh["sources"]);
    ASSERT_EQ(client.stats, fresh["stats"]);
    if (second >= 150) {
      ASSERT_EQ(late.aircraft, truth) << "second " << second;
    }
  }
  EXPECT_GT(client.aircraft.size(), 5u);
}

// Follows one aircraft through four pictures with fixed times; 1714564800 is At(0) in Unix
// seconds.
TEST_F(LeanTest, UpdateCarriesOnlyWhatChanged) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  m.AddSource({.ID = "rx", .Latitude = 52, .Longitude = 4});
  m.UpdateAircraft("rx", Aircraft{.ICAO24 = 0xABCD, .Latitude = 52.5, .Longitude = 4.5, .Altitude = 9000}, -10,
                   At(0.5));
  clock.Set(At(1));
  LeanStream lean(Positioned);
  auto first = lean.Advance(m.GetAircraft(), m.GetSources(), m.GetStatistics(), 1714564801, false);
  ASSERT_TRUE(first);
  const json j1 = json::parse(first->update);
  EXPECT_EQ(j1["type"], "aircraft_update");
  EXPECT_EQ(j1["seq"], 1);
  EXPECT_TRUE(j1["data"]["aircraft"]["00ABCD"].contains("Callsign"));  // new: whole
  // The record at At(0.5) becomes 1714564800500 in milliseconds.
  EXPECT_EQ(j1["data"]["aircraft"]["00ABCD"]["trail"], json::parse(R"([[1714564800500,52.5,4.5,9000,"rx"]])"));
  EXPECT_FALSE(j1["data"]["aircraft"]["00ABCD"].contains("position_history"));
  // Nothing new but time: only the age moves, nothing else is sent.
  clock.Set(At(2));
  auto second = lean.Advance(m.GetAircraft(), m.GetSources(), m.GetStatistics(), 1714564802, false);
  ASSERT_TRUE(second);
  const json j2 = json::parse(second->update);
  EXPECT_EQ(j2["seq"], 2);
  // The age is 2 - 0.5 = 1.5. There is no "trail" member, as no point was added.
  EXPECT_EQ(j2["data"]["aircraft"], json::parse(R"({"00ABCD":{"age":1.5}})"));
  EXPECT_EQ(j2["data"]["removed"], json::array());
  EXPECT_FALSE(j2["data"].contains("sources"));
  EXPECT_FALSE(j2["data"].contains("stats"));
  // A new position: the moved members and the one new point.
  m.UpdateAircraft("rx", Aircraft{.ICAO24 = 0xABCD, .Latitude = 52.6, .Longitude = 4.5}, -10, At(2.25));
  clock.Set(At(3));
  auto third = lean.Advance(m.GetAircraft(), m.GetSources(), m.GetStatistics(), 1714564803, false);
  const json a3 = json::parse(third->update)["data"]["aircraft"]["00ABCD"];
  EXPECT_EQ(a3["Latitude"], 52.6);
  // The new record repeats longitude 4.5, so its text is the same and it is left out although the
  // position moved.
  EXPECT_FALSE(a3.contains("Longitude"));
  // Only the second point is sent. Its altitude is null because this record brought none; the 9000
  // from before is not carried over.
  EXPECT_EQ(a3["trail"], json::parse(R"([[1714564802250,52.6,4.5,null,"rx"]])"));
  EXPECT_TRUE(a3.contains("sources"));
  EXPECT_TRUE(json::parse(third->update)["data"].contains("sources"));  // the receiver's counters moved
  // Gone stale: removed.
  clock.Set(At(70));
  // Last heard at 2.25 and now at 70, the aircraft is no longer in the snapshot, and that alone
  // makes it removed; CleanupStale is not called.
  auto gone = lean.Advance(m.GetAircraft(), m.GetSources(), m.GetStatistics(), 1714564870, true);
  const json j4 = json::parse(gone->update);
  EXPECT_EQ(j4["data"]["removed"], json::parse(R"(["00ABCD"])"));
  EXPECT_EQ(j4["data"]["aircraft"], json::object());
  // The fourth Advance gives seq 4 in the whole picture too, the same count the updates use.
  EXPECT_EQ(json::parse(gone->initial)["seq"], 4);
  EXPECT_EQ(json::parse(gone->initial)["data"]["aircraft"], json::object());
}

}  // namespace
}  // namespace corvane::merger
