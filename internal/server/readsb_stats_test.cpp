// The counting periods of stats.json and its shape.
#include "internal/server/readsb_stats.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assets/static.h"
#include "internal/merger/merger.h"
#include "internal/server/metrics.h"
#include "internal/server/server.h"
#include "tests/support/test_clock.h"

namespace corvane::server {
namespace {

using nlohmann::ordered_json;

using common::testing::FakeClock;
using common::testing::T0;

// Offsets in this file are whole seconds after T0. The JSON cases below pin T0 itself at
// 1714564800 in Unix seconds.
common::Time At(int64_t seconds) { return T0().Add(std::chrono::seconds(seconds)); }

// A reading where receiver "a" has merged `merged` frames (and the other
// counters follow from it).
StatsSample Reading(int64_t at, uint64_t merged, uint64_t bMerged = 0) {
  StatsSample s;
  s.at = At(at);
  // Values go in by field order, so a new field in ReceiverCounts or CprStatus shifts what each
  // one means. The divisions truncate: merged = 140 gives received 280, tooShort 70, parity 35 and
  // reconnects 14. Expected differences must be taken between the truncated values.
  s.receivers["a"] = ReceiverCounts{
      merged * 2, merged,      merged / 2,
      merged / 4, merged / 10, client::CprStatus{merged / 2, merged / 5, merged / 4, merged / 20, merged / 10}};
  // With bMerged = 0 the receiver is left out of the map, not filed with zeros; that is how a case
  // gets a receiver missing from the older reading. "b" refuses nothing, so its received and
  // merged counts are equal.
  if (bMerged > 0)
    s.receivers["b"] = ReceiverCounts{bMerged, bMerged, 0, 0, 0, client::CprStatus{bMerged, 0, bMerged, 0, 0}};
  // The three CPU values are 1, 2 and 3 times `merged`, so two swapped fields would show in the
  // JSON.
  s.process = ProcessCounts{merged / 10, merged / 20, common::ThreadCpu{merged, merged * 2, merged * 3}};
  return s;
}

// An ordered_json keeps the keys in the order of the text, so comparing this list checks the
// writer's key order as well as its names.
std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// One pass over the three cases of a difference: a counter that grew, a counter that fell, and a
// receiver that only the newer reading has.
TEST(StatsDifferenceTest, ReceiverByReceiver) {
  StatsSample older = Reading(0, 100);
  StatsSample newer = Reading(60, 160, 7);
  // Reading gives 160 / 4 = 40 here and 25 in the older one. With 1 against 25, a plain unsigned
  // subtraction would wrap to a huge count.
  newer.receivers["a"].parity = 1;  // went down: counts as nothing
  const StatsPeriod p = Difference(older, newer);
  EXPECT_EQ(p.start, At(0));
  EXPECT_EQ(p.end, At(60));
  ASSERT_EQ(p.receivers.size(), 2u);
  EXPECT_EQ(p.receivers.at("a").merged, 60u);
  // 320 - 200 = 120; the next lines follow the same way from 80 - 50 and 16 - 10.
  EXPECT_EQ(p.receivers.at("a").received, 120u);
  EXPECT_EQ(p.receivers.at("a").tooShort, 30u);
  EXPECT_EQ(p.receivers.at("a").parity, 0u);
  EXPECT_EQ(p.receivers.at("a").reconnects, 6u);
  EXPECT_EQ(p.receivers.at("b").merged, 7u);  // new since then: from zero
  // 60 from "a" and 7 from "b".
  EXPECT_EQ(p.Sum().merged, 67u);
}

// One history and the five periods expected of it. The three arrays share one index, which has to
// match the order of `all` in the test.
struct PeriodCase {
  const char* name;
  int minutes;  // boundaries filed, one a minute, "a" merging 100 a minute
  int64_t now;  // seconds after start
  // Expected merged counts and spans (seconds) of latest, 1, 5, 15 min, total.
  uint64_t merged[5];
  // Starts and ends are seconds after the start. "latest" and "total" end at `now`, the three
  // fixed periods at the last boundary filed, so at 150 s the one-minute period runs from 60 to
  // 120.
  int64_t start[5];
  int64_t end[5];
};

// Checks that fixed periods hold whole minutes and that a period reaching back before the start is
// cut there. After six minutes the 5-minute period runs from 60 to 360 s with 600 - 100 = 500
// frames, while the 15-minute one begins at 0 and has 600.
TEST(StatsHistoryTest, PeriodsEndAtTheLatestBoundaryAndCoverWhatThereIs) {
  // With no boundary filed, the fixed periods are empty and have start and end at 0. Twenty
  // minutes is the case where old boundaries age out: the 16 kept are minutes 5 to 20, just enough
  // to start the 15-minute period at 300 s, and "total" must still begin at 0.
  const std::vector<PeriodCase> cases = {
      {"first half minute", 0, 30, {50, 0, 0, 0, 50}, {0, 0, 0, 0, 0}, {30, 0, 0, 0, 30}},
      {"after two minutes", 2, 150, {50, 100, 200, 200, 250}, {120, 60, 0, 0, 0}, {150, 120, 120, 120, 150}},
      {"after six minutes", 6, 390, {50, 100, 500, 600, 650}, {360, 300, 60, 0, 0}, {390, 360, 360, 360, 390}},
      {"after twenty minutes",
       20,
       1230,
       {50, 100, 500, 1500, 2050},
       {1200, 1140, 900, 300, 0},
       {1230, 1200, 1200, 1200, 1230}},
  };
  for (const PeriodCase& c : cases) {
    SCOPED_TRACE(c.name);
    StatsHistory h(At(0));
    for (int m = 1; m <= c.minutes; ++m) h.Add(Reading(60 * m, 100 * static_cast<uint64_t>(m)));
    // The same rate of 100 a minute, taken between boundaries: 390 s gives 650. The chosen times
    // divide evenly, so truncation does not touch the expected counts.
    const StatsPeriods p = h.Compute(Reading(c.now, static_cast<uint64_t>(c.now * 100 / 60)));
    const StatsPeriod* all[] = {&p.latest, &p.last1min, &p.last5min, &p.last15min, &p.total};
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(all[i]->Sum().merged, c.merged[i]);
      EXPECT_EQ(all[i]->start, At(c.start[i]));
      EXPECT_EQ(all[i]->end, At(c.end[i]));
    }
  }
}

// The boundary has 100 frames for "a" and 10 for "b", the reading 30 seconds later 140 and 25. So
// "latest" covers 40 and 15, "last1min" the boundary's 110, and "total" the reading's 165.
TEST(StatsJsonTest, PeriodsWithMessagesRemoteBlockAndPerReceiverCounts) {
  StatsHistory h(At(0));
  h.Add(Reading(60, 100, 10));
  const StatsPeriods p = h.Compute(Reading(90, 140, 25));
  std::string body;
  {
    common::JsonWriter w(body);
    WriteReadsbStats(w, p, At(90), 3, 4);
  }
  const ordered_json j = ordered_json::parse(body);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"now", "aircraft_with_pos", "aircraft_without_pos", "latest", "last1min",
                                               "last5min", "last15min", "total"}));
  EXPECT_DOUBLE_EQ(j["now"].get<double>(), 1714564890.0);
  EXPECT_EQ(j["aircraft_with_pos"], 3);
  EXPECT_EQ(j["aircraft_without_pos"], 4);

  const ordered_json& latest = j["latest"];
  EXPECT_EQ(Keys(latest),
            (std::vector<std::string>{"start", "end", "messages", "remote", "cpr", "cpu", "tracks", "receivers"}));
  EXPECT_DOUBLE_EQ(latest["start"].get<double>(), 1714564860.0);
  EXPECT_DOUBLE_EQ(latest["end"].get<double>(), 1714564890.0);
  EXPECT_EQ(latest["messages"], 40 + 15);
  // "a" took 80 frames, 20 of them too short and 10 with a bad parity; "b" 15.
  EXPECT_EQ(latest["remote"], ordered_json::parse(R"({"modeac":20,"modes":75,"bad":10,"accepted":[55]})"));
  EXPECT_EQ(latest["receivers"], ordered_json::parse(R"({
      "a":{"received":80,"messages":40,"too_short":20,"bad_parity":10,"reconnects":4},
      "b":{"received":15,"messages":15,"too_short":0,"bad_parity":0,"reconnects":0}})"));
  EXPECT_EQ(j["last1min"]["messages"], 110);
  EXPECT_EQ(j["total"]["messages"], 165);
  EXPECT_DOUBLE_EQ(j["total"]["start"].get<double>(), 1714564800.0);
}

// Uses the same two readings as the case before, for the blocks that come from the decoders and
// the process.
TEST(StatsJsonTest, CprTracksAndCpuAreDifferencesOfTheirCounters) {
  StatsHistory h(At(0));
  h.Add(Reading(60, 100, 10));
  const StatsPeriods p = h.Compute(Reading(90, 140, 25));
  std::string body;
  {
    common::JsonWriter w(body);
    WriteReadsbStats(w, p, At(90), 0, 0);
  }
  const ordered_json j = ordered_json::parse(body);
  // "a" from 100 to 140 merged, "b" from 10 to 25; every decode is a global one.
  EXPECT_EQ(j["latest"]["cpr"], ordered_json::parse(R"({"surface":8,"airborne":35,"global_ok":25,"global_bad":2,
      "global_range":0,"global_speed":0,"global_skipped":4,"local_ok":0,"local_aircraft_relative":0,
      "local_receiver_relative":0,"local_skipped":0,"local_range":0,"local_speed":0,"filtered":0})"));
  EXPECT_EQ(j["latest"]["tracks"], ordered_json::parse(R"({"all":4,"single_message":2,"unreliable":0})"));
  // For a difference of 40 the reader has 40, demod 80 and background 120: the order of the keys
  // is not the order of the fields in ThreadCpu.
  EXPECT_EQ(j["latest"]["cpu"], ordered_json::parse(R"({"demod":80,"reader":40,"background":120})"));
  EXPECT_EQ(j["total"]["cpr"]["global_ok"], 35 + 25);
  EXPECT_EQ(j["total"]["tracks"]["all"], 14);
  EXPECT_EQ(j["total"]["cpu"]["background"], 420);
}

// Every key graphs1090's collectd plugin (dump1090.py) reads from stats.json,
// and none that would send it down the local-radio branch.
TEST(StatsJsonTest, HoldsEveryKeyTheGraphsPluginReads) {
  StatsHistory h(At(0));
  h.Add(Reading(60, 100, 10));
  const StatsPeriods p = h.Compute(Reading(90, 140, 25));
  std::string body;
  {
    common::JsonWriter w(body);
    WriteReadsbStats(w, p, At(90), 1, 2);
  }
  const ordered_json j = ordered_json::parse(body);
  ASSERT_TRUE(j["now"].is_number());
  for (const char* period : {"latest", "last1min", "last5min", "last15min", "total"}) {
    SCOPED_TRACE(period);
    const ordered_json& s = j[period];
    EXPECT_TRUE(s["end"].is_number());
    EXPECT_FALSE(s.contains("local"));
    ASSERT_TRUE(s["remote"]["accepted"].is_array());
    // The parser marks a number as unsigned when it is a whole number without a minus sign, so a
    // negative or fractional count fails here.
    for (const auto& n : s["remote"]["accepted"]) EXPECT_TRUE(n.is_number_unsigned());
    EXPECT_TRUE(s["cpr"]["global_ok"].is_number_unsigned());
    EXPECT_TRUE(s["cpr"]["local_ok"].is_number_unsigned());
    EXPECT_TRUE(s["tracks"]["all"].is_number_unsigned());
    EXPECT_TRUE(s["tracks"]["single_message"].is_number_unsigned());
    ASSERT_TRUE(s["cpu"].is_object());
    EXPECT_EQ(Keys(s["cpu"]), (std::vector<std::string>{"demod", "reader", "background"}));  // the graph's three
    for (const auto& [k, v] : s["cpu"].items()) EXPECT_TRUE(v.is_number_unsigned()) << k;
  }
}

// Feeds whose counters the test sets.
struct Feeds {
  std::mutex mu;
  std::vector<client::FeedStatus> list;
  Metrics::FeedsFunc func() {
    // The callback holds a pointer to this object, which must stay in place while it can be
    // called. It returns a copy made under the lock, so Set may replace the list afterwards.
    return [this] {
      std::lock_guard lock(mu);
      return list;
    };
  }
  void Set(uint64_t merged) {
    std::lock_guard lock(mu);
    client::FeedStatus f;
    f.ID = "rx";
    // Three more received than merged keeps the two counters apart: 73 against 70 in the test
    // below.
    f.FramesReceived = merged + 3;
    f.FramesMerged = merged;
    list = {f};
  }
};

// Tick files the boundary at 60 s with 70 frames. Periods then reads the feeds again without a
// Tick, so the 30 frames added since appear in "latest" and "total" but not in "last1min".
TEST(StatsMetricsTest, TicksFileMinuteBoundariesFromTheFeeds) {
  FakeClock clock(At(0));
  auto merger = merger::NewMerger(clock);
  Metrics m(*merger, clock);
  Feeds feeds;
  feeds.Set(0);
  m.SetFeeds(feeds.func());
  feeds.Set(70);
  clock.Set(At(60));
  m.Tick();
  feeds.Set(100);
  clock.Set(At(75));
  StatsPeriods p = m.Periods();
  EXPECT_EQ(p.latest.Sum().merged, 30u);
  EXPECT_EQ(p.latest.start, At(60));
  EXPECT_EQ(p.latest.end, At(75));
  EXPECT_EQ(p.last1min.Sum().merged, 70u);
  EXPECT_EQ(p.last1min.Sum().received, 73u);
  EXPECT_EQ(p.total.Sum().merged, 100u);
  EXPECT_EQ(p.total.start, At(0));
}

TEST(StatsRouteTest, StatsJsonCountsAircraftWithAndWithoutPosition) {
  auto merger = merger::NewMerger();
  auto rx = std::make_shared<merger::SourceConfig>();
  rx->ID = "rx";
  merger->AddSource(*rx);
  // This merger runs on the real clock, so the frames need the present time to count as fresh.
  const common::Time now = common::Time::Now();
  modes::Aircraft a;
  a.ICAO24 = 1;
  a.Latitude = 50;
  a.Longitude = 8;
  merger->UpdateAircraft("rx", a, -10, now);
  a.ICAO24 = 2;
  // The longitude of 8 is left from the first aircraft; a zero latitude alone is enough to make
  // this one count as having no position.
  a.Latitude = 0;
  merger->UpdateAircraft("rx", a, -10, now);
  merger->UpdateAircraft("rx", a, -10, now);
  auto server = NewServer(0, *merger, assets::Static, {});
  Handler h = server->setupRoutes();
  Request r;
  r.method = "GET";
  r.target = r.path = "/data/stats.json";
  Response w;
  h(w, r);
  ASSERT_EQ(w.status, 200);
  const ordered_json j = ordered_json::parse(w.body);
  EXPECT_EQ(j["aircraft_with_pos"], 1);
  EXPECT_EQ(j["aircraft_without_pos"], 1);
  // Without the clients' counters, the merger's count of the source stands in.
  EXPECT_EQ(j["total"]["messages"], 3);
  EXPECT_EQ(j["total"]["receivers"]["rx"]["messages"], 3);
  EXPECT_EQ(j["latest"]["messages"], 3);
  // No minute boundary has been filed yet, so the frames are in "latest" and "total" only.
  EXPECT_EQ(j["last1min"]["messages"], 0);
}

}  // namespace
}  // namespace corvane::server
