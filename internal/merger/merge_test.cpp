#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/beast/message.h"
#include "internal/common/json_writer.h"
#include "internal/merger/json.h"
#include "internal/merger/merger.h"
#include "internal/merger/test_support.h"
#include "internal/modes/decoder.h"
#include "internal/modes/test_frames.h"

namespace corvane::merger {
namespace {

using modes::Aircraft;
using testing::At;

// One address for all the helper records below, so that the steps of a case meet in a single
// aircraft; RunSteps relies on this when it expects one entry.
constexpr uint32_t kICAO = 0x4CA2D6;

struct Step {
  std::string source;
  Aircraft record;
  double signal;
  // The offset counts from the step before, whether its time was given or derived: after a step at
  // 2.0 the next one without a time falls at 2.1. A case without times runs at 0.1, 0.2, 0.3.
  double at = 0;  // seconds; 0: 0.1 s after the step before
};

Aircraft Pos(double lat, double lon) { return Aircraft{.ICAO24 = kICAO, .Latitude = lat, .Longitude = lon}; }
Aircraft Alt(int64_t altitude) { return Aircraft{.ICAO24 = kICAO, .Altitude = altitude}; }
// GroundKnown has to be set with the flag: mergeRecord copies OnGround only when it is, so
// Ground(false) would otherwise clear nothing.
Aircraft Ground(bool on) { return Aircraft{.ICAO24 = kICAO, .OnGround = on, .GroundKnown = true}; }

// Both receivers stand at latitude 52, half a degree of longitude apart. Any other source ID used
// in a test is therefore an unregistered one.
std::unique_ptr<Merger> MergerWithSources(const common::Clock& clock) {
  auto m = std::make_unique<Merger>(clock);
  m->AddSource({.ID = "A", .Latitude = 52, .Longitude = 4});
  m->AddSource({.ID = "B", .Latitude = 52, .Longitude = 4.5});
  return m;
}

// Returns only the state after the last step, so a rule about a moment in between needs a shorter
// case of its own. The list must hold at least one step, because a failed EXPECT_EQ does not stop
// the function before it dereferences begin().
AircraftState RunSteps(const std::vector<Step>& steps) {
  testing::FakeClock clock(At(0));
  auto m = MergerWithSources(clock);
  double t = 0;
  for (const Step& s : steps) {
    t = s.at > 0 ? s.at : t + 0.1;
    m->UpdateAircraft(s.source, s.record, s.signal, At(t));
  }
  // Records bring their own times, so the clock can stay at 0 during the loop; it is moved here so
  // that the snapshot is read at the moment of the last record.
  clock.Set(At(t));
  AircraftMap snap = m->GetAircraft();
  EXPECT_EQ(snap.size(), 1u);
  return snap.begin()->second;
}

struct MergeCase {
  const char* name;
  std::vector<Step> steps;
  std::function<void(const AircraftState&)> check;
};

TEST(MergeTest, Rules) {
  const std::vector<MergeCase> cases = {
      {"first position names its source",
       {{"A", Pos(52.1, 4.1), -10}},
       [](const AircraftState& s) {
         EXPECT_EQ(s.Aircraft.Latitude, 52.1);
         EXPECT_EQ(s.Aircraft.Longitude, 4.1);
         EXPECT_EQ(s.PositionSource, "A");
       }},
      {"position follows the strongest source",
       {{"A", Pos(52.1, 4.1), -10}, {"B", Pos(52.2, 4.2), -20}},
       [](const AircraftState& s) {
         // B's -20 is below the best level of -10, and A's position is only 0.1 s old, so none of
         // the conditions for taking a position holds.
         EXPECT_EQ(s.Aircraft.Latitude, 52.1);
         EXPECT_EQ(s.PositionSource, "A");
       }},
      {"the strongest source keeps moving it",
       {{"A", Pos(52.1, 4.1), -10}, {"B", Pos(52.2, 4.2), -20}, {"A", Pos(52.3, 4.3), -10}},
       [](const AircraftState& s) {
         // The best level is A's own -10, and the test in mergeRecord is level >= best, so the
         // holder always passes it while it stays strongest.
         EXPECT_EQ(s.Aircraft.Latitude, 52.3);
         EXPECT_EQ(s.PositionSource, "A");
       }},
      {"a weaker latest level hands over",
       {{"A", Pos(52.1, 4.1), -10}, {"B", Pos(52.2, 4.2), -20}, {"A", Alt(30000), -25}, {"B", Pos(52.4, 4.4), -20}},
       [](const AircraftState& s) {
         // A's altitude record replaces its level of -10 with -25. The best level falls to B's
         // -20, which B's next position meets; A's position is just 0.3 s old, so age plays no
         // part.
         EXPECT_EQ(s.Aircraft.Latitude, 52.4);
         EXPECT_EQ(s.Aircraft.Longitude, 4.4);
         EXPECT_EQ(s.PositionSource, "B");
       }},
      {"equal levels both move it",
       {{"A", Pos(52.1, 4.1), -15}, {"B", Pos(52.2, 4.2), -15}},
       [](const AircraftState& s) {
         // A tie goes to the newest record: -15 >= -15 holds for either source, so the position
         // changes hands with each report.
         EXPECT_EQ(s.Aircraft.Latitude, 52.2);
         EXPECT_EQ(s.PositionSource, "B");
       }},
      {"equal levels, back again",
       {{"A", Pos(52.1, 4.1), -15}, {"B", Pos(52.2, 4.2), -15}, {"A", Pos(52.3, 4.3), -15}},
       [](const AircraftState& s) {
         EXPECT_EQ(s.Aircraft.Latitude, 52.3);
         EXPECT_EQ(s.PositionSource, "A");
       }},
      {"a weak source sets the first position",
       {{"A", Alt(30000), -5}, {"B", Pos(52.2, 4.2), -30}},
       [](const AircraftState& s) {
         // The latitude is still 0, so the first position is taken at any level. A's -5 came with
         // an altitude only and reserves nothing.
         EXPECT_EQ(s.Aircraft.Latitude, 52.2);
         EXPECT_EQ(s.PositionSource, "B");
       }},
      {"a record without position changes nothing of it",
       {{"A", Pos(52.1, 4.1), -20}, {"B", Alt(30000), -5}},
       [](const AircraftState& s) {
         // A strong level alone does not claim the position: B at -5 supplies the altitude, while
         // position and source stay with A.
         EXPECT_EQ(s.Aircraft.Latitude, 52.1);
         EXPECT_EQ(s.Aircraft.Longitude, 4.1);
         EXPECT_EQ(s.PositionSource, "A");
         EXPECT_EQ(s.Aircraft.Altitude, 30000);
       }},
      {"half a position is no position",
       {{"A", Pos(52.1, 4.1), -10}, {"A", Pos(53, 0), -10}, {"A", Pos(0, 5), -10}},
       [](const AircraftState& s) {
         // HasPosition refuses a record with either coordinate at 0, so 53 is never paired with
         // the old longitude 4.1.
         EXPECT_EQ(s.Aircraft.Latitude, 52.1);
         EXPECT_EQ(s.Aircraft.Longitude, 4.1);
       }},
      {"zero values are not taken",
       {{"A",
         Aircraft{.ICAO24 = kICAO,
                  .Altitude = 35000,
                  .BaroAltitude = 35000,
                  .GeomAltitude = 35500,
                  .VerticalRate = 640,
                  .GroundSpeed = 450,
                  .Track = 90,
                  .Heading = 88},
         -10},
        {"A", Aircraft{.ICAO24 = kICAO}, -10}},
       [](const AircraftState& s) {
         // Zero in these fields means not reported, unlike in the optional Extended fields, where
         // zero is a value and replaces.
         EXPECT_EQ(s.Aircraft.Altitude, 35000);
         EXPECT_EQ(s.Aircraft.BaroAltitude, 35000);
         EXPECT_EQ(s.Aircraft.GeomAltitude, 35500);
         EXPECT_EQ(s.Aircraft.VerticalRate, 640);
         EXPECT_EQ(s.Aircraft.GroundSpeed, 450);
         EXPECT_EQ(s.Aircraft.Track, 90);
         EXPECT_EQ(s.Aircraft.Heading, 88);
       }},
      {"non-zero values replace",
       {{"A", Aircraft{.ICAO24 = kICAO, .Altitude = 35000, .VerticalRate = 640}, -10},
        {"B", Aircraft{.ICAO24 = kICAO, .Altitude = 34000, .VerticalRate = -64}, -30}},
       [](const AircraftState& s) {
         // Signal level decides positions only: B at -30 overrides A at -10 here. The check is for
         // non-zero, not for greater than zero, so a descent rate of -64 is taken.
         EXPECT_EQ(s.Aircraft.Altitude, 34000);
         EXPECT_EQ(s.Aircraft.VerticalRate, -64);
       }},
      {"texts: empty keeps, non-empty replaces",
       {{"A", Aircraft{.ICAO24 = kICAO, .Callsign = "KLM1", .Category = "A3", .Squawk = "1234", .Emergency = "none"},
         -10},
        {"A", Aircraft{.ICAO24 = kICAO}, -10},
        {"B", Aircraft{.ICAO24 = kICAO, .Callsign = "KLM2"}, -40}},
       [](const AircraftState& s) {
         // Each text is merged by itself, so B's new callsign leaves the category, squawk and
         // emergency that A gave.
         EXPECT_EQ(s.Aircraft.Callsign, "KLM2");
         EXPECT_EQ(s.Aircraft.Category, "A3");
         EXPECT_EQ(s.Aircraft.Squawk, "1234");
         EXPECT_EQ(s.Aircraft.Emergency, "none");
       }},
      {"flags are kept through records that do not carry them",
       {{"A", Ground(true), -10},
        {"A", Aircraft{.ICAO24 = kICAO, .Alert = true, .SPI = true, .StatusKnown = true}, -10},
        {"A", Aircraft{.ICAO24 = kICAO}, -10},                                  // all-call, capability 6
        {"B", Aircraft{.ICAO24 = kICAO, .GroundSpeed = 12, .Track = 90}, -10},  // velocity
        {"A", Pos(52.1, 4.1), -10}},                                            // a position without the flag
       [](const AircraftState& s) {
         // The three later records have OnGround, Alert and SPI at false, but without GroundKnown
         // or StatusKnown that false says nothing and must not clear the flags.
         EXPECT_TRUE(s.Aircraft.OnGround);
         EXPECT_TRUE(s.Aircraft.Alert);
         EXPECT_TRUE(s.Aircraft.SPI);
       }},
      {"flags set by the latest record that carries them",
       {{"A", Pos(52.1, 4.1), -10},
        {"A", Ground(true), -10},
        {"B", Ground(false), -30},
        {"A", Aircraft{.ICAO24 = kICAO, .Alert = true, .StatusKnown = true}, -10},
        {"A", Aircraft{.ICAO24 = kICAO, .SPI = true, .StatusKnown = true}, -10}},
       [](const AircraftState& s) {
         // The newest record that knows the flag wins, even at -30 against -10.
         EXPECT_FALSE(s.Aircraft.OnGround);
         // Alert and SPI travel as a pair under StatusKnown, so the last record, which sets only
         // SPI, also clears Alert.
         EXPECT_FALSE(s.Aircraft.Alert);
         EXPECT_TRUE(s.Aircraft.SPI);
       }},
      {"a strong receiver that stops hearing the aircraft no longer holds the position",
       {{"A", Pos(52.1, 4.1), -5, 1.0},
        {"B", Pos(52.2, 4.2), -20, 1.5},   // weaker while A is fresh: not taken
        {"A", Alt(30000), -5, 2.0},        // A still hears it strongly, but no position
        {"B", Pos(52.3, 4.3), -20, 3.5}},  // A's last position is 2.5 s old
       [](const AircraftState& s) {
         // A's altitude at 2.0 keeps its level at -5 but does not renew PositionTime, which stays
         // at 1.0. At 3.5 that is outside kPositionWindow, so B's -20 is enough; at 1.5, with the
         // position 0.5 s old, it was not.
         EXPECT_EQ(s.Aircraft.Latitude, 52.3);
         EXPECT_EQ(s.PositionSource, "B");
         EXPECT_EQ(s.PositionTime, At(3.5));
       }},
      {"a weaker source waits while the strong one gives positions",
       {{"A", Pos(52.1, 4.1), -5, 1.0},
        {"B", Pos(52.2, 4.2), -20, 1.5},
        {"A", Pos(52.3, 4.3), -5, 2.9},
        {"B", Pos(52.4, 4.4), -20, 3.0}},
       [](const AircraftState& s) {
         // A's report at 2.9 restarts the window, so B at 3.0 faces a position 0.1 s old, not one
         // from 1.0.
         EXPECT_EQ(s.Aircraft.Latitude, 52.3);
         EXPECT_EQ(s.PositionSource, "A");
         EXPECT_EQ(s.PositionTime, At(2.9));
       }},
      {"the strong source's level counts again once it gives positions",
       {{"A", Pos(52.1, 4.1), -5, 1.0},
        {"B", Pos(52.2, 4.2), -20, 4.0},
        {"A", Pos(52.3, 4.3), -5, 4.2},
        {"B", Pos(52.4, 4.4), -20, 4.4}},
       [](const AircraftState& s) {
         // B gets the position at 4.0 because A's is 3 s old. A takes it back at 4.2 by level, and
         // B at 4.4 is again weaker than a fresh position.
         EXPECT_EQ(s.Aircraft.Latitude, 52.3);
         EXPECT_EQ(s.PositionSource, "A");
       }},
      {"highest NACp, NACv and SIL",
       {{"A", Aircraft{.ICAO24 = kICAO, .NACp = 8, .NACv = 1, .SIL = 3}, -10},
        {"B", Aircraft{.ICAO24 = kICAO, .NACp = 5, .NACv = 2, .SIL = 0}, -10}},
       [](const AircraftState& s) {
         // The maximum is taken field by field, so the result can mix sources: NACp and SIL from
         // A, NACv from B.
         EXPECT_EQ(s.Aircraft.NACp, 8);
         EXPECT_EQ(s.Aircraft.NACv, 2);
         EXPECT_EQ(s.Aircraft.SIL, 3);
       }},
      {"selected altitude, heading and baro setting keep non-zero values",
       {{"A", Aircraft{.ICAO24 = kICAO, .SelectedAltitude = 36000, .SelectedHeading = 270.5, .BaroSetting = 1013.6},
         -10},
        {"A", Aircraft{.ICAO24 = kICAO}, -10},
        {"A", Aircraft{.ICAO24 = kICAO, .BaroSetting = 1012.8}, -10}},
       [](const AircraftState& s) {
         EXPECT_EQ(s.Aircraft.SelectedAltitude, 36000);
         EXPECT_EQ(s.Aircraft.SelectedHeading, 270.5);
         EXPECT_EQ(s.Aircraft.BaroSetting, 1012.8);
       }},
      {"unregistered source: merged, counted, no distance",
       {{"X", Pos(52.1, 4.1), -10}},
       [](const AircraftState& s) {
         // ASSERT stops the check here, since at() would throw for a missing source.
         ASSERT_EQ(s.Sources.count("X"), 1u);
         const SourceData& d = s.Sources.at("X");
         EXPECT_EQ(d.SourceID, "X");
         EXPECT_EQ(d.Messages, 1);
         // Distance needs the receiver's own place, which only AddSource gives, so it stays 0
         // although the record has a position.
         EXPECT_EQ(d.Distance, 0);
         EXPECT_EQ(d.Bearing, 0);
         EXPECT_EQ(s.Aircraft.Latitude, 52.1);
         EXPECT_EQ(s.PositionSource, "X");
         EXPECT_EQ(s.Distance, 0);
       }},
      {"counters and per-source data",
       {{"A", Pos(52, 5), -10}, {"B", Alt(1000), -12.5}, {"A", Alt(1100), -11}},
       [](const AircraftState& s) {
         EXPECT_EQ(s.TotalMessages, 3);
         ASSERT_EQ(s.Sources.size(), 2u);
         EXPECT_EQ(s.Sources.at("A").Messages, 2);
         EXPECT_EQ(s.Sources.at("A").SignalLevel, -11);
         EXPECT_EQ(s.Sources.at("A").LastSeen, At(0.3));
         // One degree of longitude at latitude 52. A's later altitude record has no position and
         // leaves this distance as it was.
         EXPECT_NEAR(s.Sources.at("A").Distance, 68.458, 0.0005);
         EXPECT_EQ(s.Sources.at("B").Messages, 1);
         EXPECT_EQ(s.Sources.at("B").Distance, 0);
         EXPECT_EQ(s.FirstSeen, At(0.1));
         EXPECT_EQ(s.LastUpdate, At(0.3));
         EXPECT_EQ(s.Aircraft.ICAO24, kICAO);
         EXPECT_FALSE(s.MLATSources.has_value());
       }},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(RunSteps(c.steps));
  }
}

// Joins decoder and merger, so it also depends on the decoder setting GroundKnown only for frames
// that speak of the ground.
TEST(MergeTest, GroundStaysThroughTheDecodersRecords) {
  // A taxiing aircraft as the decoder reports it: an all-call that says
  // "on the ground", then records that say nothing of it (an all-call with
  // capability 6, a velocity, an identification from DF18), a surveillance
  // reply saying "on the ground"; an airborne position ends it.
  namespace mt = modes::testing;
  testing::FakeClock clock(At(0));
  auto m = MergerWithSources(clock);
  auto d = modes::NewDecoder();
  struct Frame {
    mt::Bytes bytes;
    bool onGround;
  };
  const std::vector<Frame> frames = {
      {mt::AllCall(kICAO, 4), true},
      {mt::AllCall(kICAO, 6), true},
      {mt::Squitter(kICAO, mt::VelocityME({.ew = 1, .ns = 11}), 0x8E), true},
      {mt::Squitter(kICAO, {0x20, 0x50, 0x54, 0xD4, 0xC7, 0x2C, 0xF4}, 0x90), true},
      {mt::Surveillance(4, mt::QAltitudeCode(100), kICAO, 1), true},
      {mt::Squitter(kICAO, mt::AirborneME(11, 0xC38, false, 5, 5), 0x8C), false},
  };
  double t = 0;
  for (const Frame& f : frames) {
    auto rec = d->Decode(f.bytes);
    // Stops on a failed decode, because the record is dereferenced on the next line.
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    m->UpdateAircraft("A", *rec, -10, At(t += 0.5));
    clock.Set(At(t));
    // Checked after every frame, not only at the end: a flag wrongly cleared by the velocity frame
    // would be set again by the surveillance reply and go unnoticed.
    EXPECT_EQ(m->GetAircraftByICAO(kICAO)->Aircraft.OnGround, f.onGround) << "after frame at " << t;
  }
}

// Two stores with the same receiver "rx" registered: one fed record by
// record, the other in runs.
std::pair<std::unique_ptr<Merger>, std::unique_ptr<Merger>> TwoStoresOfOneReceiver() {
  auto one = NewMerger();
  auto batch = NewMerger();
  const SourceConfig rx{.ID = "rx", .Latitude = 52, .Longitude = 4};
  one->AddSource(rx);
  batch->AddSource(rx);
  return {std::move(one), std::move(batch)};
}

TEST(MergeTest, BatchEqualsOneByOne) {
  auto [one, batch] = TwoStoresOfOneReceiver();
  const common::Time t0 = common::Time::Now();
  std::vector<Merger::Update> run;
  for (int i = 0; i < 40; ++i) {
    modes::Aircraft a;
    a.ICAO24 = 0x400000 + static_cast<uint32_t>(i % 3);
    if (i % 2 == 0) {
      a.Latitude = 52 + i * 0.01;
      a.Longitude = 5;
    }
    a.Altitude = 1000 * i;
    const common::Time t = t0.Add(std::chrono::milliseconds(100 * i));
    one->UpdateAircraft("rx", a, -10.0 - i, t);
    run.push_back({a, -10.0 - i, t});
  }
  batch->UpdateAircraftBatch("rx", run);
  batch->UpdateAircraftBatch("rx", {});
  auto text = [](const Merger& m) {
    AircraftMap snap = m.GetAircraft();
    for (auto& [icao, state] : snap) state.Age = 0;  // read at two moments
    std::string out;
    {
      common::JsonWriter w(out);
      WriteJSON(w, snap);
    }
    return out;
  };
  EXPECT_EQ(text(*batch), text(*one));
  EXPECT_EQ(batch->GetSources()[0].Messages, 40);
}

// A run that carries each record's Beast signal byte keeps the same signal
// history, bit for bit, as records given by level alone; a byte whose level
// is not the record's is passed over.
TEST(MergeTest, SignalBytesKeepTheSameSignalHistory) {
  auto [one, batch] = TwoStoresOfOneReceiver();
  const common::Time t0 = common::Time::Now();
  std::vector<Merger::Update> run;
  for (int i = 0; i < 300; ++i) {
    const auto byte = static_cast<uint8_t>(i);
    double level = beast::Message::SignalLevel(byte);
    if (i % 7 == 3) level = -12.345;  // no byte has this level
    Aircraft a{.ICAO24 = 0x400000 + static_cast<uint32_t>(i % 2), .Altitude = 1000};
    const common::Time t = t0.Add(std::chrono::milliseconds(10 * i));
    one->UpdateAircraft("rx", a, level, t);
    run.push_back({a, level, t, byte});
  }
  batch->UpdateAircraftBatch("rx", run);
  const AircraftMap want = one->GetAircraft();
  const AircraftMap got = batch->GetAircraft();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& [icao, state] : want) {
    const History<SignalPoint>& w = state.SignalHistory;
    const History<SignalPoint>& g = got.at(icao).SignalHistory;
    ASSERT_EQ(g.size(), w.size());
    ASSERT_GT(w.size(), 100u);
    for (size_t k = 0; k < w.size(); ++k) {
      EXPECT_EQ(std::bit_cast<uint64_t>(g[k].Signal), std::bit_cast<uint64_t>(w[k].Signal)) << k;
      EXPECT_EQ(g[k].Time, w[k].Time);
      EXPECT_EQ(g[k].Source, w[k].Source);
    }
  }
}

// More receivers than an entry keeps inline, first heard in no order: each
// one's counters, level, times and distance land on its own SourceData, and
// GetHeardBy gives each its own level.
TEST(MergeTest, EachOfManySourcesKeepsItsOwnCounters) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  const std::vector<std::string> ids = {"rx5", "rx2", "rx7", "rx1", "rx4", "rx6", "rx3"};
  for (size_t k = 0; k < ids.size(); ++k) {
    // The receivers stand 0.1 degree apart, from longitude 4.0 to 4.6, so a distance worked out
    // from a neighbour's place would show.
    m.AddSource({.ID = ids[k], .Latitude = 52, .Longitude = 4 + 0.1 * static_cast<double>(k)});
  }
  double t = 0;
  for (size_t round = 0; round < 3; ++round) {
    // Starting at k = round drops source 0 after the first round and source 1 after the second.
    // They report 1 and 2 records, the other five 3 each.
    for (size_t k = round; k < ids.size(); ++k) {  // source k reports 3, 3, 3, 3-1, ... records
      t += 0.1;
      // Depends on the source, not on the round, so a source gives a position in all its records
      // or in none. The LastPosition checks below build on that.
      const bool positioned = k % 2 == 0;
      m.UpdateAircraft(ids[k], positioned ? Pos(52.5, 4.2) : Alt(1000), -10.0 - static_cast<double>(k + round), At(t));
    }
  }
  clock.Set(At(t));
  const AircraftState s = m.GetAircraft().at(kICAO);
  ASSERT_EQ(s.Sources.size(), ids.size());
  for (size_t k = 0; k < ids.size(); ++k) {
    SCOPED_TRACE(ids[k]);
    const SourceData& d = s.Sources.at(ids[k]);
    // Source 0 ends in round 0, source 1 in round 1, the rest in round 2. For k = 4 that means 3
    // messages and a final level of -10 - (4 + 2) = -16.
    const size_t last = std::min<size_t>(k, 2);  // the round of its latest record
    EXPECT_EQ(d.SourceID, ids[k]);
    EXPECT_EQ(d.Messages, static_cast<int64_t>(last + 1));
    EXPECT_EQ(d.SignalLevel, -10.0 - static_cast<double>(k + last));
    EXPECT_FALSE(d.LastSeen.IsZero());
    EXPECT_EQ(d.LastPosition.IsZero(), k % 2 != 0);
    // For a source with positions LastPosition must equal LastSeen; for the others both sides are
    // the zero time, which the line before has already checked.
    EXPECT_EQ(d.LastPosition.IsZero() ? common::Time{} : d.LastSeen, d.LastPosition);
    if (k % 2 == 0) {
      EXPECT_NEAR(d.Distance, calculateDistanceBearing(52, 4 + 0.1 * static_cast<double>(k), 52.5, 4.2).distance, 1e-9);
    } else {
      EXPECT_EQ(d.Distance, 0);
    }
  }
  for (size_t k = 0; k < ids.size(); ++k) {
    const std::vector<HeardAircraft> heard = m.GetHeardBy(ids[k]);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].SignalLevel, s.Sources.at(ids[k]).SignalLevel) << ids[k];
  }
  // Three rounds of seven, less one record in the second round and two in the third: 18.
  EXPECT_EQ(s.TotalMessages, 3 * 7 - 1 - 2);
}

TEST(MergeTest, SourcesAreUpdatedOnlyWhenRegistered) {
  testing::FakeClock clock(At(0));
  auto m = MergerWithSources(clock);
  m->UpdateAircraft("X", Pos(52.1, 4.1), -10, At(1));
  m->UpdateAircraft("A", Alt(1000), -10, At(2));
  m->UpdateAircraft("A", Alt(1000), -10, At(3));
  for (const Source& s : m->GetSources()) {
    if (s.ID == "A") {
      EXPECT_EQ(s.Messages, 2);
      EXPECT_EQ(s.LastSeen, At(3));
      EXPECT_TRUE(s.Active);
    } else {
      // This branch is meant for B, which sent nothing. An entry made for X would land here too
      // and fail with its one message.
      EXPECT_EQ(s.Messages, 0);
      EXPECT_TRUE(s.LastSeen.IsZero());
      EXPECT_FALSE(s.Active);
    }
    // Stays 0 even for A, which has reported an aircraft: GetSources does not give that count
    // here.
    EXPECT_EQ(s.Aircraft, 0);
  }
}

TEST(MergeTest, AddSourceReplacesAndSetSourceActive) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  m.AddSource({.ID = "A", .Name = "first"});
  // Adding an ID again replaces its entry instead of making a second one.
  m.AddSource({.ID = "A", .Name = "second"});
  m.SetSourceActive("A", true);
  // An unknown ID is ignored and creates no source, as the size check below confirms.
  m.SetSourceActive("nobody", true);
  std::vector<Source> sources = m.GetSources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].Name, "second");
  EXPECT_TRUE(sources[0].Active);
  EXPECT_EQ(m.GetStatistics().ActiveSources, 1);
  m.SetSourceActive("A", false);
  EXPECT_EQ(m.GetStatistics().ActiveSources, 0);
}

TEST(MergeTest, RemoveSourceLeavesItsAircraft) {
  testing::FakeClock clock(At(0));
  auto m = MergerWithSources(clock);
  m->UpdateAircraft("B", Pos(52.2, 4.2), -10, At(0));
  m->RemoveSource("B");
  m->RemoveSource("nobody");
  std::vector<Source> sources = m->GetSources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].ID, "A");
  // Records of a source no longer registered still merge, without a distance.
  m->UpdateAircraft("B", Pos(52.3, 4.3), -12, At(1));
  AircraftMap snap = m->GetAircraft();
  ASSERT_EQ(snap.size(), 1u);
  // RemoveSource leaves the aircraft's own data for B in place, so the count goes on from 1 to 2.
  EXPECT_EQ(snap.begin()->second.Sources.at("B").Messages, 2);
  // A record does not register its source again; only A is left.
  EXPECT_EQ(m->GetSources().size(), 1u);
}

TEST(MergeTest, BestSignalLevel) {
  AircraftState s;
  // With no sources the result is the floor of -999, which mergeRecord reads as no known level and
  // then takes any position.
  EXPECT_EQ(s.BestSignalLevel(), -999);
  s.Sources["A"].SignalLevel = -1000;
  // A level below the floor does not lower the result.
  EXPECT_EQ(s.BestSignalLevel(), -999);
  s.Sources["B"].SignalLevel = -20;
  s.Sources["C"].SignalLevel = -10;
  s.Sources["D"].SignalLevel = -15;
  // Levels are negative, so the strongest is the one nearest zero. It sits between weaker ones
  // here, so returning the first or last source would fail.
  EXPECT_EQ(s.BestSignalLevel(), -10);
}

TEST(MergeTest, DistanceBearing) {
  struct Case {
    double lat2, lon2, distance, bearing;
  } cases[] = {
      {52, 5, 68.458, 89.606}, {53, 4, 111.195, 0}, {51, 4, 111.195, 180}, {52, 3, 68.458, 270.394}, {52, 4, 0, 0},
  };
  for (const Case& c : cases) {
    const DistanceBearing db = calculateDistanceBearing(52, 4, c.lat2, c.lon2);
    // One degree of latitude is 6371 * pi / 180 = 111.195 km; a degree of longitude shrinks by
    // about cos(52) to 68.458 km. The tolerance fits the three decimals in the table.
    EXPECT_NEAR(db.distance, c.distance, 0.0005) << c.lat2 << "," << c.lon2;
    // The great circle to a point due east sets out slightly north of east, hence 89.606 and not
    // 90. To the west atan2 gives -89.606, which becomes 270.394 by adding 360.
    EXPECT_NEAR(db.bearing, c.bearing, 0.0005) << c.lat2 << "," << c.lon2;
    // The range is checked apart from the value, since the tolerance would let a bearing just
    // below 0 pass for due north.
    EXPECT_GE(db.bearing, 0);
    EXPECT_LT(db.bearing, 360);
  }
  const DistanceBearing same = calculateDistanceBearing(52, 4, 52, 4);
  EXPECT_EQ(same.distance, 0);
  EXPECT_EQ(same.bearing, 0);
  // EXPECT_EQ treats -0 and 0 as equal, so only the sign bit shows that the final addition of 0.0
  // did its work.
  EXPECT_FALSE(std::signbit(same.bearing));
}

}  // namespace
}  // namespace corvane::merger
