#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/json_writer.h"
#include "internal/merger/json.h"
#include "internal/merger/merger.h"
#include "internal/merger/test_support.h"

namespace corvane::merger {
namespace {

using modes::Aircraft;
using testing::At;

// Turns a state into text so that one EXPECT_EQ compares it whole and prints both sides on a
// mismatch. It covers only what WriteJSON writes; a member left out there needs a check of its
// own.
std::string ToJSON(const AircraftState& s) {
  std::string out;
  common::JsonWriter w(out);
  WriteJSON(w, s);
  return out;
}

TEST(QueriesTest, EmptyStore) {
  Merger m;
  EXPECT_TRUE(m.GetAircraft().empty());
  EXPECT_TRUE(m.GetSources().empty());
  const Statistics s = m.GetStatistics();
  EXPECT_EQ(s.ActiveSources, 0);
  EXPECT_TRUE(s.AircraftBySources.empty());
  EXPECT_EQ(s.TotalAircraft, 0);
  EXPECT_EQ(s.TotalMessages, 0);
  // With nothing removed, the cleanup's "removed > 0" test fails first, so an empty store never
  // trims the allocator.
  m.CleanupStale();
}

// Pins the limit from both sides: an aircraft is stale when its age exceeds 60 s, not when it
// reaches it. Snapshots, statistics and cleanup each make this comparison themselves, so all three
// are checked.
TEST(QueriesTest, StaleAtSixtySecondsAndAMillisecond) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  m.UpdateAircraft("A", Aircraft{.ICAO24 = 1}, -10, At(0));

  clock.Set(At(60));
  AircraftMap snap = m.GetAircraft();
  ASSERT_EQ(snap.count(1), 1u);
  EXPECT_EQ(snap.at(1).Age, 60);
  // At an age of exactly 60 s the cleanup must keep the aircraft, or it would delete one that
  // snapshots still show.
  m.CleanupStale();
  EXPECT_EQ(m.GetStatistics().TotalAircraft, 1);

  clock.Set(At(60.001));
  EXPECT_TRUE(m.GetAircraft().empty());
  // Still stored until the cleanup, but no longer counted: the statistics
  // agree with the snapshots at once.
  Statistics s = m.GetStatistics();
  EXPECT_EQ(s.TotalAircraft, 0);
  EXPECT_EQ(s.TotalMessages, 0);
  EXPECT_TRUE(s.AircraftBySources.empty());

  m.CleanupStale();
  EXPECT_EQ(m.GetStatistics().TotalAircraft, 0);
}

// Past the limit, records of new addresses are refused and counted; known
// aircraft keep being updated, and room made by the cleanup is used again.
TEST(QueriesTest, AircraftLimitRefusesNewAddresses) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  m.SetMaxAircraft(3);
  struct Step {
    // One record and what must hold right after it. The refused field is the running total since
    // the merger was made, not the step's own share.
    uint32_t icao;
    double at;
    bool stored;  // the address is in the snapshot afterwards
    uint64_t refused;
  } steps[] = {
      {1, 0, true, 0},  {2, 0, true, 0},  {3, 0, true, 0},   {4, 1, false, 1},  // full
      {1, 2, true, 1},                                                          // a known aircraft is still updated
      {4, 2, false, 2}, {5, 2, false, 3},                                       // each refused record counts
      {2, 50, true, 3}, {3, 50, true, 3}, {6, 70, false, 4},                    // 1 is stale but still stored
  };
  for (const Step& st : steps) {
    // The clock follows the record, so an aircraft just updated has age 0 and its absence from the
    // snapshot can only mean refusal, not staleness.
    clock.Set(At(st.at));
    m.UpdateAircraft("A", Aircraft{.ICAO24 = st.icao}, -10, At(st.at));
    EXPECT_EQ(m.GetAircraft().count(st.icao), st.stored ? 1u : 0u) << st.icao << " at " << st.at;
    EXPECT_EQ(m.RefusedAircraft(), st.refused) << st.icao << " at " << st.at;
  }
  // Aircraft 1 was last heard at 2 s and is 68 s old here, gone from snapshots yet still occupying
  // a place. That is why address 6 was refused at 70 s.
  EXPECT_EQ(m.StoredAircraft(), 3u);
  m.CleanupStale();  // removes 1
  // The cleanup lowered the stored count from 3 to 2, as 2 and 3 are only 20 s old, so the same
  // address now fits and the refusal count stays at 4.
  m.UpdateAircraft("A", Aircraft{.ICAO24 = 6}, -10, At(70));
  EXPECT_EQ(m.GetAircraft().count(6), 1u);
  EXPECT_EQ(m.RefusedAircraft(), 4u);
  EXPECT_EQ(m.MaxAircraft(), 3u);
}

// A step of the wall clock must neither age aircraft nor make them younger. Here the wall time
// runs back two hours while the steady time advances 1.5 s, and only the latter may show in Age.
TEST(QueriesTest, AgeUsesTheSteadyClock) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  m.UpdateAircraft("A", Aircraft{.ICAO24 = 1}, -10, At(0));
  common::Time now = At(1.5);
  now.wall -= std::chrono::hours(2);  // the wall clock was stepped back
  clock.Set(now);
  EXPECT_EQ(m.GetAircraft().at(1).Age, 1.5);
}

// Going stale does not reset an aircraft; only its removal does. A record that arrives between the
// two continues the old state, while one that arrives after the cleanup starts a new one.
TEST(QueriesTest, RevivedBeforeCleanupNewAfter) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  m.UpdateAircraft("A", Aircraft{.ICAO24 = 1, .Callsign = "OLD"}, -10, At(0));
  m.UpdateAircraft("A", Aircraft{.ICAO24 = 1}, -10, At(70));  // stale but not yet removed
  clock.Set(At(70));
  AircraftState s = m.GetAircraft().at(1);
  // The second record carries no callsign, so the old one surviving shows that the record was
  // merged into the stored entry.
  EXPECT_EQ(s.Aircraft.Callsign, "OLD");
  EXPECT_EQ(s.TotalMessages, 2);

  clock.Set(At(140));
  // The last record came at 70 s, so the age is 70 s and the entry goes, with its histories and
  // update window.
  m.CleanupStale();
  m.UpdateAircraft("A", Aircraft{.ICAO24 = 1}, -10, At(140));
  s = m.GetAircraft().at(1);
  EXPECT_EQ(s.Aircraft.Callsign, "");
  EXPECT_EQ(s.TotalMessages, 1);
  EXPECT_EQ(s.FirstSeen, At(140));
  EXPECT_EQ(s.SignalHistory.size(), 1u);
  // A single receive time gives no rate; anything above 0 would mean that the old update window
  // had survived.
  EXPECT_EQ(s.UpdateRate, 0);
}

// The aircraft's own Distance and Bearing are those of the nearest receiver, and each receiver
// measures to the position it reported last itself, not to the merged one.
TEST(QueriesTest, NearestReceiver) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  // B's receiver lies nearer to the aircraft than A's.
  m.AddSource({.ID = "A", .Latitude = 52, .Longitude = 4});
  m.AddSource({.ID = "B", .Latitude = 52.1, .Longitude = 4.3});
  m.UpdateAircraft("A", Aircraft{.ICAO24 = 7, .Latitude = 52.1, .Longitude = 4.2}, -10, At(0));
  AircraftState one = m.GetAircraft().at(7);
  const DistanceBearing fromA = calculateDistanceBearing(52, 4, 52.1, 4.2);
  // Compared for exact equality: the snapshot measures from a precomputed Origin, which must give
  // the very same doubles as calculateDistanceBearing.
  EXPECT_EQ(one.Distance, fromA.distance);  // B has no positioned record yet
  EXPECT_EQ(one.Bearing, fromA.bearing);
  m.UpdateAircraft("B", Aircraft{.ICAO24 = 7, .Latitude = 52.1, .Longitude = 4.25}, -10, At(1));
  clock.Set(At(1));
  AircraftState two = m.GetAircraft().at(7);
  const DistanceBearing fromB = calculateDistanceBearing(52.1, 4.3, 52.1, 4.25);
  // Guards the premise: B is about 3.4 km away and A about 17.6 km. Were A the nearer one, the
  // checks below would test the wrong choice.
  ASSERT_LT(fromB.distance, fromA.distance);
  EXPECT_EQ(two.Distance, fromB.distance);
  EXPECT_EQ(two.Bearing, fromB.bearing);
}

// The one-aircraft and per-receiver queries give what the full snapshot
// gives, and drop stale aircraft at the same moment.
TEST(QueriesTest, NarrowQueriesMatchTheSnapshot) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  m.AddSource({.ID = "A", .Latitude = 52, .Longitude = 4});
  m.AddSource({.ID = "B", .Latitude = 52.1, .Longitude = 4.3});
  m.UpdateAircraft("A", Aircraft{.ICAO24 = 7, .Latitude = 52.1, .Longitude = 4.2, .Altitude = 3000}, -10, At(0));
  m.UpdateAircraft("B", Aircraft{.ICAO24 = 7, .Latitude = 52.1, .Longitude = 4.25}, -12, At(0.5));
  m.UpdateAircraft("B", Aircraft{.ICAO24 = 9, .Latitude = 52.3, .Longitude = 4.1, .Altitude = 12000}, -20, At(10));
  // Aircraft 7 is now 29.5 s old and 9 is 20 s old, so both are in every query.
  clock.Set(At(30));

  const AircraftMap all = m.GetAircraft();
  for (uint32_t icao : {7u, 9u}) {
    const std::optional<AircraftState> one = m.GetAircraftByICAO(icao);
    ASSERT_TRUE(one.has_value()) << icao;
    EXPECT_EQ(ToJSON(*one), ToJSON(all.at(icao))) << icao;
  }
  EXPECT_FALSE(m.GetAircraftByICAO(8).has_value());

  // GetHeardBy walks the shards, so its order follows the hash of the address; sorting makes the
  // indexes below dependable.
  auto heard = [&](const char* id) {
    std::vector<HeardAircraft> v = m.GetHeardBy(id);
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.ICAO < b.ICAO; });
    return v;
  };
  const std::vector<HeardAircraft> byA = heard("A"), byB = heard("B");
  ASSERT_EQ(byA.size(), 1u);
  EXPECT_EQ(byA[0].ICAO, 7u);
  EXPECT_EQ(byA[0].Distance, all.at(7).Sources.at("A").Distance);
  // A's own latest level, although B reported the same aircraft later at -12.
  EXPECT_EQ(byA[0].SignalLevel, -10);
  ASSERT_EQ(byB.size(), 2u);
  EXPECT_EQ(byB[0].SignalLevel, -12);
  EXPECT_EQ(byB[1].ICAO, 9u);
  EXPECT_EQ(byB[1].Altitude, 12000);
  EXPECT_EQ(byB[1].Latitude, 52.3);
  EXPECT_EQ(byB[1].Longitude, 4.1);
  EXPECT_EQ(byB[1].Distance, all.at(9).Sources.at("B").Distance);
  // No source C ever reported, so no aircraft lists it; an unknown ID gives an empty result, not
  // an error.
  EXPECT_TRUE(m.GetHeardBy("C").empty());

  // 7 was last heard at 0.5 s: stale past 60.5 s while 9 is not.
  clock.Set(At(60.501));
  // 60.501 - 0.5 is 60.001 s, just past the limit, while aircraft 9 is 50.501 s old.
  EXPECT_FALSE(m.GetAircraftByICAO(7).has_value());
  EXPECT_TRUE(m.GetAircraftByICAO(9).has_value());
  EXPECT_EQ(heard("B").size(), 1u);
  // A heard only aircraft 7, so its list empties together with that aircraft.
  EXPECT_TRUE(heard("A").empty());
}

// The snapshot the lean push takes is the full one without the signal,
// altitude and speed histories, aircraft for aircraft and member for member.
TEST(QueriesTest, PositionsOnlySnapshotIsTheFullOneWithoutTheOtherHistories) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  m.AddSource({.ID = "A", .Latitude = 52, .Longitude = 4});
  m.AddSource({.ID = "B", .Latitude = 52.1, .Longitude = 4.3});
  // The remainders spread the fields unevenly on purpose of coverage: aircraft 1 and 3 (even i)
  // get coordinates, 2 gets speed and track, 4 gets neither. As 3 and 4 share no factor, both
  // sources report each of the four.
  for (int i = 0; i < 40; ++i) {
    const uint32_t icao = 1 + i % 4;
    m.UpdateAircraft(i % 3 == 0 ? "A" : "B",
                     Aircraft{.ICAO24 = icao,
                              .Callsign = i % 5 == 0 ? "KLM1" : "",
                              .Latitude = i % 2 == 0 ? 52 + i * 0.01 : 0,
                              .Longitude = i % 2 == 0 ? 4 + i * 0.01 : 0,
                              .Altitude = 1000 + i * 25,
                              .VerticalRate = i % 3 == 0 ? 640 : 0,
                              .GroundSpeed = i % 4 == 1 ? 300 + i : 0,
                              .Track = i % 4 == 1 ? i * 7 : 0},
                     -10.5 - i % 7, At(i * 0.4));
  }
  m.UpdateAircraft("A", Aircraft{.ICAO24 = 9}, -20, At(0));  // stale at the second look
  // At 16 s all five aircraft are present. At 60.2 s aircraft 9 is stale, while the others, last
  // heard between 14.4 and 15.6 s, remain.
  for (double now : {16.0, 60.2}) {
    clock.Set(At(now));
    const AircraftMap all = m.GetAircraft();
    const AircraftMap lean = m.GetAircraft(SnapshotHistories::kPositions);
    ASSERT_EQ(lean.size(), all.size()) << now;
    for (const auto& [icao, full] : all) {
      ASSERT_EQ(lean.count(icao), 1u) << icao;
      const AircraftState& got = lean.at(icao);
      EXPECT_TRUE(got.SignalHistory.empty());
      EXPECT_TRUE(got.AltitudeHistory.empty());
      EXPECT_TRUE(got.SpeedHistory.empty());
      // Checked directly, so that these members are covered whether or not the JSON shows them.
      EXPECT_EQ(got.PositionHistory.appended(), full.PositionHistory.appended());
      EXPECT_EQ(got.FirstSeen.wall, full.FirstSeen.wall);
      EXPECT_EQ(got.PositionTime.wall, full.PositionTime.wall);
      EXPECT_EQ(got.PositionTime.steady, full.PositionTime.steady);
      // Only the three histories are cleared from the copy, so any other member the lean snapshot
      // failed to carry over shows up as a difference in the text.
      AircraftState want = full;
      want.SignalHistory.clear();
      want.AltitudeHistory.clear();
      want.SpeedHistory.clear();
      EXPECT_EQ(ToJSON(got), ToJSON(want)) << icao;
    }
  }
}

// The visitor sees what the snapshot holds, aircraft for aircraft, with the
// position history beside a state that has none; one state object serves
// them all, so nothing of one aircraft is left in the next.
TEST(QueriesTest, VisitorSeesTheSnapshotWithoutHistories) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  m.AddSource({.ID = "A", .Latitude = 52, .Longitude = 4});
  m.AddSource({.ID = "B", .Latitude = 52.1, .Longitude = 4.3});
  for (int i = 0; i < 60; ++i) {
    const uint32_t icao = 1 + i % 6;
    m.UpdateAircraft(i % 3 == 0 ? "A" : "B",
                     Aircraft{.ICAO24 = icao,
                              .Callsign = i % 5 == 0 ? "KLM" + std::to_string(i) : "",
                              .Latitude = i % 2 == 0 ? 52 + i * 0.01 : 0,
                              .Longitude = i % 2 == 0 ? 4 + i * 0.01 : 0,
                              .Altitude = 1000 + i * 25,
                              .GroundSpeed = i % 4 == 1 ? 300 + i : 0,
                              .Track = i % 4 == 1 ? i * 7 : 0,
                              .Squawk = icao == 2 ? "7000" : ""},
                     -10.5 - i % 7, At(i * 0.4));
  }
  m.UpdateAircraft("A", Aircraft{.ICAO24 = 9}, -20, At(0));  // stale at the second look
  for (double now : {25.0, 60.2}) {
    clock.Set(At(now));
    const AircraftMap all = m.GetAircraft();
    size_t seen = 0;
    m.ForEachAircraft([&](uint32_t icao, const AircraftState& got, const History<PositionPoint>& positions) {
      ++seen;
      ASSERT_EQ(all.count(icao), 1u) << icao;
      const AircraftState& full = all.at(icao);
      EXPECT_TRUE(got.PositionHistory.empty());
      EXPECT_TRUE(got.SignalHistory.empty());
      EXPECT_EQ(positions.appended(), full.PositionHistory.appended());
      EXPECT_EQ(positions.size(), full.PositionHistory.size());
      EXPECT_EQ(got.PositionTime.steady, full.PositionTime.steady);
      AircraftState want = full;
      want.PositionHistory.clear();
      want.SignalHistory.clear();
      want.AltitudeHistory.clear();
      want.SpeedHistory.clear();
      EXPECT_EQ(ToJSON(got), ToJSON(want)) << icao;
    });
    EXPECT_EQ(seen, all.size()) << now;
  }
}

// The count in place agrees with the snapshot, stale aircraft left out.
TEST(QueriesTest, CountAgreesWithTheSnapshot) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  m.AddSource({.ID = "A", .Latitude = 52, .Longitude = 4});
  for (int i = 0; i < 30; ++i) {
    m.UpdateAircraft("A",
                     Aircraft{.ICAO24 = 100u + static_cast<uint32_t>(i),
                              .Latitude = i % 3 == 0 ? 52 + i * 0.01 : 0,
                              .Longitude = i % 3 == 0 ? 4 + i * 0.01 : 0,
                              .Altitude = 1000 + i * 25},
                     -10, At(i < 10 ? 0 : 30));
  }
  const auto positioned = [](const AircraftState& s) { return s.Aircraft.HasPosition(); };
  for (double now : {20.0, 60.5, 91.0}) {
    clock.Set(At(now));
    const AircraftMap all = m.GetAircraft();
    const size_t want = static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const auto& kv) { return positioned(kv.second); }));
    const Merger::AircraftCount got = m.CountAircraft(positioned);
    EXPECT_EQ(got.tracked, all.size()) << now;
    EXPECT_EQ(got.counted, want) << now;
  }
  clock.Set(At(20));
  EXPECT_EQ(m.CountAircraft(positioned).tracked, 30u);
  EXPECT_EQ(m.CountAircraft(positioned).counted, 10u);
  clock.Set(At(60.5));
  EXPECT_EQ(m.CountAircraft(positioned).tracked, 20u);  // the first ten went stale
}

// Aircraft 1 to 3 are heard by A alone, 4 and 5 by both: three with one source, two with two, and
// 3 + 2 * 2 = 7 messages.
TEST(QueriesTest, Statistics) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  m.AddSource({.ID = "A"});
  m.AddSource({.ID = "B"});
  for (uint32_t icao = 1; icao <= 3; ++icao) m.UpdateAircraft("A", Aircraft{.ICAO24 = icao}, -10, At(0));
  for (uint32_t icao = 4; icao <= 5; ++icao) {
    m.UpdateAircraft("A", Aircraft{.ICAO24 = icao}, -10, At(0));
    m.UpdateAircraft("B", Aircraft{.ICAO24 = icao}, -10, At(0));
  }
  // Must follow the updates: each record marks its source active again, so an earlier call would
  // be undone by B's next record.
  m.SetSourceActive("B", false);
  const Statistics s = m.GetStatistics();
  EXPECT_EQ(s.ActiveSources, 1);
  EXPECT_EQ(s.AircraftBySources, (std::map<int64_t, int64_t>{{1, 3}, {2, 2}}));
  EXPECT_EQ(s.TotalAircraft, 5);
  EXPECT_EQ(s.TotalMessages, 7);

  std::string out;
  common::JsonWriter w(out);
  WriteJSON(w, s);
  // The whole text is compared, which fixes the key names, their order and the source counts
  // written as string keys.
  EXPECT_EQ(out, R"({"active_sources":1,"aircraft_by_sources":{"1":3,"2":2},"total_aircraft":5,"total_messages":7})");
}

// TotalMessages sums the aircraft that are not stale, so it can fall. It drops as soon as an
// aircraft goes stale; the cleanup then lowers only StoredAircraft.
TEST(QueriesTest, CleanupLowersTotalMessages) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  for (int i = 0; i < 120; ++i) m.UpdateAircraft("A", Aircraft{.ICAO24 = 1}, -10, At(i * 0.1));
  for (int i = 0; i < 5; ++i) m.UpdateAircraft("A", Aircraft{.ICAO24 = 2}, -10, At(70 + i));
  clock.Set(At(70));
  // Aircraft 1 was last heard at 11.9 s and is 58.1 s old. Aircraft 2 has records stamped up to 74
  // s, ahead of the clock, and counts as fresh.
  EXPECT_EQ(m.GetStatistics().TotalMessages, 125);
  // Stale: no longer counted, though still stored until the cleanup.
  clock.Set(At(75));
  EXPECT_EQ(m.GetStatistics().TotalMessages, 5);
  EXPECT_EQ(m.StoredAircraft(), 2u);
  m.CleanupStale();
  const Statistics s = m.GetStatistics();
  EXPECT_EQ(s.TotalMessages, 5);
  EXPECT_EQ(s.TotalAircraft, 1);
  EXPECT_EQ(m.StoredAircraft(), 1u);
}

// A snapshot and the store must be independent in both directions: later records may not alter a
// snapshot, nor may edits to a snapshot reach the store.
TEST(QueriesTest, SnapshotNeverChanges) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  m.AddSource({.ID = "A", .Latitude = 52, .Longitude = 4});
  auto feed = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      // Callsign, latitude and altitude differ in every record, so a single later record leaking
      // into the snapshot changes its JSON.
      std::string callsign = "C";
      callsign += std::to_string(i);
      m.UpdateAircraft("A",
                       Aircraft{.ICAO24 = 9,
                                .Callsign = callsign,
                                .Latitude = 52 + i * 1e-4,
                                .Longitude = 4.5,
                                .Altitude = 1000 + i,
                                .GroundSpeed = 300 + i},
                       -10 - i % 7, At(i * 0.05));
    }
  };
  feed(0, 130);  // part-filled chunks at both ends
  clock.Set(At(130 * 0.05));
  AircraftMap snap = m.GetAircraft();
  const std::string before = ToJSON(snap.at(9));

  feed(130, 800);  // appends into the shared tail chunk, then trims past it
  EXPECT_EQ(ToJSON(snap.at(9)), before);

  // Changing the snapshot leaves the store alone.
  AircraftState& s = snap.at(9);
  s.Aircraft.Callsign = "CHANGED";
  s.Sources["A"].Messages = -1;
  // The risky edit: it appends to a history whose tail chunk the store may share, and must not
  // show up as the store's newest point.
  s.PositionHistory.push_back(PositionPoint{At(0).wall, 1, 1, 0, SourceName("Z")});
  s.SignalHistory.clear();
  clock.Set(At(800 * 0.05));
  const AircraftState fresh = m.GetAircraft().at(9);
  EXPECT_EQ(fresh.Aircraft.Callsign, "C799");
  EXPECT_EQ(fresh.Sources.at("A").Messages, 800);
  EXPECT_EQ(fresh.PositionHistory.size(), 500u);
  // The newest point is that of record 799, not the one from Z pushed into the snapshot.
  EXPECT_EQ(fresh.PositionHistory.back().Latitude, 52 + 799 * 1e-4);
  EXPECT_EQ(fresh.SignalHistory.size(), 500u);
}

// Readers serialise their snapshots while writers keep merging into the same
// aircraft; every snapshot must read back the same twice and be consistent.
TEST(QueriesTest, SnapshotsStableWhileWritersRun) {
  // Uses the real clock, matching the writers' Time::Now() stamps.
  Merger m;
  m.AddSource({.ID = "A", .Latitude = 52, .Longitude = 4});
  m.AddSource({.ID = "B", .Latitude = 51, .Longitude = 5});
  constexpr int kPerWriter = 20000;
  // Writers still at work. Declared before the threads, as is the merger, so that the jthreads are
  // joined before either is destroyed, even on an early return.
  std::atomic<int> running{2};
  std::vector<std::jthread> writers;
  for (const char* id : {"A", "B"}) {
    writers.emplace_back([&m, &running, id] {
      for (int i = 0; i < kPerWriter; ++i) {
        // Both writers cycle through the same four addresses, so they contend for the same entries
        // and shard locks.
        m.UpdateAircraft(id,
                         Aircraft{.ICAO24 = static_cast<uint32_t>(i % 4),
                                  .Latitude = 52 + (i % 100) * 1e-3,
                                  .Longitude = 4.2,
                                  .Altitude = 1000 + i,
                                  .GroundSpeed = 200 + i % 50},
                         -10 - i % 5, common::Time::Now());
      }
      running--;
    });
  }
  // Readers start once there is something to read (the writers may be slow
  // to get going on a busy machine).
  while (m.GetStatistics().TotalMessages == 0 && running > 0) std::this_thread::yield();
  int checked = 0;
  // Reads for as long as writers run, up to 200 rounds, but at least 5 even if they have already
  // finished.
  for (int round = 0; round < 200 && (running > 0 || round < 5); ++round) {
    const AircraftMap snap = m.GetAircraft();
    std::vector<std::string> first;
    for (const auto& [icao, s] : snap) first.push_back(ToJSON(s));
    std::this_thread::yield();
    size_t i = 0;
    for (const auto& [icao, s] : snap) {
      // The map is not modified between the two passes, so it iterates in the same order and
      // first[i] belongs to the same aircraft.
      EXPECT_EQ(ToJSON(s), first[i++]);
      int64_t perSource = 0;
      for (const auto& [id, d] : s.Sources) perSource += d.Messages;
      // Both counts change under one hold of the shard's lock and are copied under one hold too; a
      // snapshot taken in the middle of a merge would break the sum.
      EXPECT_EQ(perSource, s.TotalMessages);
      EXPECT_LE(s.PositionHistory.size(), kHistoryLimit);
      ++checked;
    }
    (void)m.GetStatistics();
    (void)m.GetSources();
  }
  // Destroying the jthreads joins them, so the total below is final: 40000, with no record lost
  // between the two writers.
  writers.clear();
  // Without this, a run whose snapshots were all empty would pass having compared nothing.
  EXPECT_GT(checked, 0);
  EXPECT_EQ(m.GetStatistics().TotalMessages, 2 * kPerWriter);
}

// Ending an aircraft frees everything it held: its state, its histories
// and its update window.
TEST(QueriesTest, CleanupGivesTheMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators do not report through mallinfo2";
#endif
  testing::FakeClock clock(At(0));
  // Bytes held by live allocations. Freed memory leaves this figure even when the allocator keeps
  // the pages, so the result does not depend on trimming.
  auto in_use = [] { return mallinfo2().uordblks; };
  const size_t before = in_use();
  {
    Merger m(clock);
    // 600 records each over 29.95 s take every aircraft past the 500 points of a history and the
    // 512 times of an update window, so both are at their limits when measured.
    for (int r = 0; r < 600; ++r) {
      for (uint32_t p = 0; p < 200; ++p) {
        m.UpdateAircraft("rx",
                         modes::Aircraft{.ICAO24 = 0x500000 + p,
                                         .Latitude = 50 + r * 1e-4,
                                         .Longitude = 4,
                                         .Altitude = 1000 + r,
                                         .GroundSpeed = 300},
                         -10, At(r * 0.05));
      }
    }
    const size_t full = in_use();
    // Asks for at least 6 MB of growth, 30 KB an aircraft; with less, the final comparison would
    // prove little.
    ASSERT_GT(full, before + 200 * 30'000);  // histories of 500 points each
    // The last records are 170 s old by now, so the cleanup removes all 200 aircraft. At most a
    // fiftieth of the growth may then remain.
    clock.Set(At(200));
    m.CleanupStale();
    EXPECT_TRUE(m.GetAircraft().empty());
    // What is left is the merger itself and its empty table.
    EXPECT_LT(in_use(), before + (full - before) / 50);
  }
}

}  // namespace
}  // namespace corvane::merger
