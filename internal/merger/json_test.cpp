/*
 * Pins down the JSON text of aircraft states, sources, statistics and maps: which keys appear and
 * in what order, how numbers, times and absent values look, and that a NaN spoils the body. Values
 * go through a JsonWriter, and the text is either compared as it stands or parsed with nlohmann's
 * ordered_json, which keeps document order so that key order can be checked too. The later tests
 * build long histories with WithHistories and look for text joined from single points inside the
 * written state, because repeated, copied and concurrent writes must all give the same output.
 */
#include "internal/merger/json.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/strings.h"
#include "tests/support/test_zone.h"
#include "internal/merger/merger.h"
#include "internal/merger/test_support.h"

namespace corvane::merger {
namespace {

using modes::Aircraft;
using nlohmann::ordered_json;
using testing::At;

// Keeps the zone at UTC during a test. Times are written in the local zone, so the expected
// strings ending in Z hold only here.
class UTCZone : public ::testing::Test {
 private:
  common::testing::ScopedZone zone_{"UTC0"};
};

// Expects ok() as well, so a value holding a NaN cannot go through here; the NaN tests drive a
// JsonWriter themselves.
template <typename T>
std::string ToJSON(const T& v) {
  std::string out;
  common::JsonWriter w(out);
  WriteJSON(w, v);
  EXPECT_TRUE(w.ok());
  return out;
}

// Lists keys in the order the text has them. That works because ordered_json keeps insertion
// order; plain nlohmann::json would sort them and hide a misplaced member.
std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

using JsonTest = UTCZone;

// An address is padded with zeros to six uppercase hex digits, so 0xABCD becomes "00ABCD", and the
// state's own ICAO24 member uses the same form.
TEST_F(JsonTest, ICAOText) {
  EXPECT_EQ(common::FormatICAO(0xABCD), "00ABCD");
  EXPECT_EQ(common::FormatICAO(1), "000001");
  EXPECT_EQ(common::FormatICAO(0x4CA2D6), "4CA2D6");
  AircraftState s;
  s.Aircraft.ICAO24 = 0xABCD;
  EXPECT_EQ(ordered_json::parse(ToJSON(s))["ICAO24"], "00ABCD");
}

// Sends two records for one aircraft through a real Merger and checks each kind of member in the
// result, so both the key list and the values come from a state as the merger builds it.
TEST_F(JsonTest, FullStateRoundTrip) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  // rx-b is added and heard before rx-a, so finding rx-a first in "sources" below shows that the
  // keys are sorted and not left in order of arrival.
  m.AddSource({.ID = "rx-b", .Latitude = 52, .Longitude = 4});
  m.AddSource({.ID = "rx-a", .Latitude = 52, .Longitude = 3});
  m.UpdateAircraft("rx-b",
                   Aircraft{.ICAO24 = 0x4CA2D6,
                            .Callsign = "KLM<1>",
                            .Latitude = 52,
                            .Longitude = 5,
                            .Altitude = 36000,
                            .BaroAltitude = 36000,
                            .GeomAltitude = 36250,
                            .VerticalRate = -64,
                            .GroundSpeed = 451,
                            .Track = 92,
                            .Heading = 90,
                            .Category = "A3",
                            .Squawk = "7700",
                            .Emergency = "general",
                            .OnGround = false,
                            .Alert = true,
                            .SPI = true,
                            .NACp = 9,
                            .NACv = 2,
                            .SIL = 3,
                            .SelectedAltitude = 37000,
                            .SelectedHeading = 92.5,
                            .BaroSetting = 1013.6},
                   -12.5, At(0.25));
  // A weaker record, -30 against -12.5, that carries just a position. It must not replace the
  // current position or blank the members it lacks, yet it still counts as a message and adds a
  // history point.
  m.UpdateAircraft("rx-a", Aircraft{.ICAO24 = 0x4CA2D6, .Latitude = 52.01, .Longitude = 5.01}, -30, At(0.75));
  // Age is measured from the last record to the clock: 2 - 0.75 gives the 1.25 expected below.
  clock.Set(At(2));
  const AircraftState s = m.GetAircraft().at(0x4CA2D6);
  const ordered_json j = ordered_json::parse(ToJSON(s));

  // The full form has 37 members. The four histories stand together between total_messages and
  // distance, an arrangement that HistoriesText and the lean form both rely on.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"ICAO24",
                                               "Callsign",
                                               "Latitude",
                                               "Longitude",
                                               "Altitude",
                                               "BaroAltitude",
                                               "GeomAltitude",
                                               "VerticalRate",
                                               "GroundSpeed",
                                               "Track",
                                               "Heading",
                                               "Category",
                                               "Squawk",
                                               "Emergency",
                                               "OnGround",
                                               "Alert",
                                               "SPI",
                                               "NACp",
                                               "NACv",
                                               "SIL",
                                               "SelectedAltitude",
                                               "SelectedHeading",
                                               "BaroSetting",
                                               "sources",
                                               "last_update",
                                               "first_seen",
                                               "total_messages",
                                               "position_history",
                                               "signal_history",
                                               "altitude_history",
                                               "speed_history",
                                               "distance",
                                               "bearing",
                                               "age",
                                               "mlat_sources",
                                               "position_source",
                                               "update_rate"}));
  EXPECT_EQ(j["ICAO24"], "4CA2D6");
  EXPECT_EQ(j["Callsign"], "KLM<1>");
  EXPECT_EQ(j["Latitude"], 52);
  EXPECT_EQ(j["Longitude"], 5);
  EXPECT_EQ(j["Altitude"], 36000);
  EXPECT_EQ(j["GeomAltitude"], 36250);
  EXPECT_EQ(j["VerticalRate"], -64);
  EXPECT_EQ(j["GroundSpeed"], 451);
  EXPECT_EQ(j["Track"], 92);
  EXPECT_EQ(j["Heading"], 90);
  EXPECT_EQ(j["Category"], "A3");
  EXPECT_EQ(j["Squawk"], "7700");
  EXPECT_EQ(j["Emergency"], "general");
  EXPECT_EQ(j["OnGround"], false);
  EXPECT_EQ(j["Alert"], true);  // kept: the second record does not carry it
  EXPECT_EQ(j["NACp"], 9);
  EXPECT_EQ(j["NACv"], 2);
  EXPECT_EQ(j["SIL"], 3);
  EXPECT_EQ(j["SelectedAltitude"], 37000);
  EXPECT_EQ(j["SelectedHeading"], 92.5);
  EXPECT_EQ(j["BaroSetting"], 1013.6);

  EXPECT_EQ(Keys(j["sources"]), (std::vector<std::string>{"rx-a", "rx-b"}));
  const ordered_json& b = j["sources"]["rx-b"];
  EXPECT_EQ(Keys(b), (std::vector<std::string>{"source_id", "signal_level", "messages", "last_seen", "distance",
                                               "bearing", "update_rate"}));
  EXPECT_EQ(b["source_id"], "rx-b");
  EXPECT_EQ(b["signal_level"], -12.5);
  EXPECT_EQ(b["messages"], 1);
  // Fractions of a second lose their trailing zeros: a quarter second is ".25", not ".250000000".
  EXPECT_EQ(b["last_seen"], "2024-05-01T12:00:00.25Z");
  // Exact equality is meant: the digits written must parse back to the very same double, so no
  // tolerance is allowed.
  EXPECT_EQ(b["distance"].get<double>(), s.Sources.at("rx-b").Distance);
  EXPECT_EQ(b["bearing"].get<double>(), s.Sources.at("rx-b").Bearing);
  EXPECT_EQ(b["update_rate"], 0);

  EXPECT_EQ(j["last_update"], "2024-05-01T12:00:00.75Z");
  EXPECT_EQ(j["first_seen"], "2024-05-01T12:00:00.25Z");
  EXPECT_EQ(j["total_messages"], 2);
  // Both positions are in the history, although the aircraft's current Latitude is still the 52
  // from rx-b.
  ASSERT_EQ(j["position_history"].size(), 2u);
  EXPECT_EQ(Keys(j["position_history"][0]), (std::vector<std::string>{"time", "lat", "lon", "source"}));
  EXPECT_EQ(j["position_history"][1]["lat"], 52.01);
  EXPECT_EQ(j["position_history"][1]["source"], "rx-a");
  EXPECT_EQ(Keys(j["signal_history"][0]), (std::vector<std::string>{"time", "signal", "source"}));
  EXPECT_EQ(j["signal_history"][1]["signal"], -30);
  EXPECT_EQ(Keys(j["altitude_history"][0]), (std::vector<std::string>{"time", "altitude", "vrate"}));
  EXPECT_EQ(j["altitude_history"][0]["vrate"], -64);
  EXPECT_EQ(Keys(j["speed_history"][0]), (std::vector<std::string>{"time", "ground_speed", "track"}));
  EXPECT_EQ(j["speed_history"][0]["ground_speed"], 451);
  EXPECT_EQ(j["distance"].get<double>(), s.Distance);
  EXPECT_GT(s.Distance, 0);
  EXPECT_EQ(j["bearing"].get<double>(), s.Bearing);
  EXPECT_EQ(j["age"], 1.25);
  // With no MLAT source the member is null, while an empty history is written as an empty array; a
  // reader has to cope with both.
  EXPECT_TRUE(j["mlat_sources"].is_null());
  EXPECT_EQ(j["position_source"], "rx-b");  // rx-a was weaker
  EXPECT_EQ(j["update_rate"], 4);
  // The text itself escapes markup.
  EXPECT_NE(ToJSON(s).find(R"("KLM\u003c1\u003e")"), std::string::npos);
}

// A record with just a squawk, from a source that was never added. Histories with nothing to hold
// come out as "[]" and not null, the signal history still gets its point, and distance and bearing
// stay 0.
TEST_F(JsonTest, StateFromOneBareRecord) {
  testing::FakeClock clock(At(0));
  Merger m(clock);
  m.UpdateAircraft("A", Aircraft{.ICAO24 = 1, .Squawk = "1200"}, -50, At(0));
  const ordered_json j = ordered_json::parse(ToJSON(m.GetAircraft().at(1)));
  EXPECT_EQ(j["position_history"].dump(), "[]");
  EXPECT_EQ(j["altitude_history"].dump(), "[]");
  EXPECT_EQ(j["speed_history"].dump(), "[]");
  EXPECT_EQ(j["signal_history"].size(), 1u);
  EXPECT_TRUE(j["mlat_sources"].is_null());
  EXPECT_EQ(j["position_source"], "");
  EXPECT_EQ(j["total_messages"], 1);
  EXPECT_EQ(j["distance"], 0);
  EXPECT_EQ(j["bearing"], 0);
  // Looks at the raw text because a parsed -50 would also equal -50.0; a whole number has to be
  // written without a fraction.
  EXPECT_NE(ToJSON(m.GetAircraft().at(1)).find(R"("signal_level":-50,)"), std::string::npos);
}

// Compares the complete text, which fixes member order, number format and the absence of spaces in
// one go. A source not yet heard from shows the year 1 time as last_seen rather than null or a
// missing member.
TEST_F(JsonTest, SourceNeverHeard) {
  Source s({.ID = "rx1",
            .Name = "Roof",
            .Host = "127.0.0.1",
            .Port = 30005,
            .Latitude = 52.5,
            .Longitude = 4.25,
            .Altitude = 12});
  s.Active = true;
  EXPECT_EQ(ToJSON(s), R"({"id":"rx1","name":"Roof","host":"127.0.0.1","port":30005,"latitude":52.5,"longitude":4.25,)"
                       R"("altitude":12,"active":true,"last_seen":"0001-01-01T00:00:00Z","messages":0,"aircraft":0})");
  EXPECT_EQ(ToJSON(std::vector<Source>{}), "[]");
}

// Order follows the key as text, not as a number.
TEST_F(JsonTest, MapsSortedByKeyText) {
  AircraftMap m;
  // 0x1000000 is the largest number here but has seven digits, "1000000", so as text it falls
  // between "00ABCD" and "4CA2D6". Sorting by number would put it last.
  for (uint32_t icao : {0x4CA2D6u, 0x000001u, 0xABCDu, 0x1000000u}) m[icao].Aircraft.ICAO24 = icao;
  EXPECT_EQ(Keys(ordered_json::parse(ToJSON(m))), (std::vector<std::string>{"000001", "00ABCD", "1000000", "4CA2D6"}));
  std::string filtered;
  common::JsonWriter w(filtered);
  WriteJSON(w, m, [](const AircraftState& s) { return s.Aircraft.ICAO24 != 1; });
  EXPECT_EQ(Keys(ordered_json::parse(filtered)), (std::vector<std::string>{"00ABCD", "1000000", "4CA2D6"}));
  EXPECT_EQ(ToJSON(AircraftMap{}), "{}");

  Statistics s;
  // The same rule for counts: "10" comes before "2" because '1' is the lower byte.
  s.AircraftBySources = {{2, 1}, {10, 4}};
  EXPECT_EQ(ToJSON(s),
            R"({"active_sources":0,"aircraft_by_sources":{"10":4,"2":1},"total_aircraft":0,"total_messages":0})");
  EXPECT_EQ(ToJSON(Statistics{}),
            R"({"active_sources":0,"aircraft_by_sources":{},"total_aircraft":0,"total_messages":0})");
}

// One NaN in a single member is enough to make ok() false. Nothing is said about the text in
// `out`, which must not be used.
TEST_F(JsonTest, NaNFailsTheBody) {
  AircraftState s;
  s.Aircraft.BaroSetting = std::nan("");
  std::string out;
  common::JsonWriter w(out);
  WriteJSON(w, s);
  EXPECT_FALSE(w.ok());
}

// Histories of `n` points each, the oldest `dropped` already gone.
AircraftState WithHistories(int n, int dropped) {
  AircraftState s;
  // The second name holds a quote and angle brackets, so escaping is exercised in the history text
  // as well.
  const SourceName names[] = {SourceName("rx1"), SourceName("r\"x<2>"), SourceName("rx3")};
  for (int i = 0; i < n + dropped; ++i) {
    // The extra nanosecond per step gives the times fractions of up to nine digits instead of
    // round hundredths.
    const WallTime t = At(i * 0.37 + 1e-9 * i).wall;
    // The source changes at each point here but only every seven points in the signal history, so
    // both quick changes and runs of one name occur.
    s.PositionHistory.push_back(PositionPoint{t, 50 + i * 1.37e-4, 3 - i * 2.11e-4, 30000 + i, names[i % 3]});
    s.SignalHistory.push_back(SignalPoint{t, -3.5 - i % 300 * 0.1, names[(i / 7) % 3]});
    s.AltitudeHistory.push_back(AltitudePoint{t, 30000 + 25 * i, -64 * (i % 5)});
    s.SpeedHistory.push_back(SpeedPoint{t, 430 + i % 17, 87 + i % 5});
  }
  // n + dropped points were added, and trimming to n leaves the newest: with 500 and 537, points
  // 537 to 1036 remain and the first one has altitude 30537.
  s.PositionHistory.trim(static_cast<size_t>(n));
  s.SignalHistory.trim(static_cast<size_t>(n));
  s.AltitudeHistory.trim(static_cast<size_t>(n));
  s.SpeedHistory.trim(static_cast<size_t>(n));
  return s;
}

// The four history members as their points write them one by one.
template <typename T>
std::string Joined(const History<T>& h) {
  // The opening bracket makes the size 1 before any point is written, which is how the loop knows
  // whether a comma is due. An empty history gives "[]".
  std::string out = "[";
  h.for_each([&](const T& p) {
    if (out.size() > 1) out += ',';
    out += ToJSON(p);
  });
  return out + "]";
}
// Uses the member order and separators of the full form, so the result can be searched for as one
// unbroken piece of a written state. Each point is written alone, without going through a whole
// history.
std::string HistoriesText(const AircraftState& s) {
  return "\"position_history\":" + Joined(s.PositionHistory) + ",\"signal_history\":" + Joined(s.SignalHistory) +
         ",\"altitude_history\":" + Joined(s.AltitudeHistory) + ",\"speed_history\":" + Joined(s.SpeedHistory);
}

// Whole chunks keep their text for the next body: every body must still be
// what writing each point afresh gives, whatever part of a chunk a history
// (or a copy of it that the original has since moved past) holds, and in
// whatever zone the body is written.
TEST_F(JsonTest, HistoriesWrittenAgainAreTheSame) {
  // Cases are sized by the real chunk length, so they stay on the chunk borders if that constant
  // changes.
  constexpr int kChunk = static_cast<int>(History<PositionPoint>::kChunkSize);
  const struct {
    const char* name;
    int points, dropped;
  } cases[] = {
      {"empty", 0, 0},
      {"one point", 1, 0},
      {"one whole chunk", kChunk, 0},
      {"a chunk and one", kChunk + 1, 0},
      {"the first chunk partly dropped", 3 * kChunk, 5},
      {"full, after many were dropped", 500, 537},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AircraftState s = WithHistories(c.points, c.dropped);
    const std::string want = HistoriesText(s);
    // The first pass may leave chunk texts behind for the following ones to reuse; all three have
    // to match the text made from single points.
    for (int pass = 0; pass < 3; ++pass) EXPECT_NE(ToJSON(s).find(want), std::string::npos) << "pass " << pass;

    // A snapshot, then the original moves on by a few chunks.
    const AircraftState copy = s;
    // Generated from the same formulas with the same number dropped, so its first c.points points
    // equal those already in s and the rest are what s would hold next.
    AircraftState more = WithHistories(c.points + 2 * kChunk + 3, c.dropped);
    for (int i = 0; i < 2 * kChunk + 3; ++i) {
      const size_t at = static_cast<size_t>(c.points + i);
      // Index c.points + i skips the shared part: with one point to start from, the first one
      // added is number 1 of `more`.
      s.PositionHistory.push_back(more.PositionHistory[at]);
      s.SignalHistory.push_back(more.SignalHistory[at]);
      s.AltitudeHistory.push_back(more.AltitudeHistory[at]);
      s.SpeedHistory.push_back(more.SpeedHistory[at]);
    }
    // The snapshot must still give the old text, though the original has since grown past the
    // chunk they had in common.
    EXPECT_NE(ToJSON(copy).find(want), std::string::npos);
    EXPECT_NE(ToJSON(s).find(HistoriesText(s)), std::string::npos);
    // Guards the test itself: growing point by point must end in the same content as building the
    // longer history at once.
    EXPECT_EQ(HistoriesText(s), HistoriesText(more));

    // The texts kept were written in UTC.
    common::testing::ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // The zone has changed since the last write, so a chunk text kept from before would show the
    // wrong hour. ScopedZone ends with the loop pass, and the next case starts in UTC again.
    const std::string local = HistoriesText(copy);
    // An empty history contains no times, so its text is the same in both zones.
    if (c.points > 0) {
      ASSERT_NE(local, want);
    }
    EXPECT_NE(ToJSON(copy).find(local), std::string::npos);
  }
}

// Several threads write copies of one state at the same moment, and each body must come out
// complete and correct.
TEST_F(JsonTest, HistoriesOfOneChunkWrittenAtOnce) {
  const AircraftState s = WithHistories(500, 537);
  // Built from single points, so no whole state has been written when the threads start, and the
  // first writing happens in them concurrently.
  const std::string want = HistoriesText(s);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy of the state, while `want` is shared and only read.
    threads.emplace_back([&, copy = s] {
      for (int i = 0; i < 5; ++i) {
        std::string out;
        common::JsonWriter w(out);
        WriteJSON(w, copy);
        // Mismatches are counted here and judged after the join, which keeps a failure to one
        // short message instead of one for each body.
        if (out.find(want) == std::string::npos) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Failure has to be repeated along with the text: a second body must not pass because the chunk
// was already written once.
TEST_F(JsonTest, NaNInAWholeChunkFailsEveryBody) {
  AircraftState s = WithHistories(3 * static_cast<int>(History<SignalPoint>::kChunkSize), 0);
  AircraftState bad;
  for (size_t i = 0; i < s.SignalHistory.size(); ++i) {
    SignalPoint p = s.SignalHistory[i];
    // Point 3 lies in the first of three whole chunks, so the NaN is inside a chunk whose text
    // could be kept. `p` is a copy, and s stays as it was.
    if (i == 3) p.Signal = std::nan("");
    bad.SignalHistory.push_back(p);
  }
  // The second pass uses a new writer on the same state, so its false ok() cannot be left over
  // from the first.
  for (int pass = 0; pass < 2; ++pass) {
    std::string out;
    common::JsonWriter w(out);
    WriteJSON(w, bad);
    EXPECT_FALSE(w.ok()) << "pass " << pass;
  }
}

}  // namespace
}  // namespace corvane::merger
