// aircraft.json and receiver.json in the shapes of the readsb tools, from a
// merger the test fills.
#include "internal/server/readsb.h"

// Cases name only the fields they set, with designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assets/static.h"
#include "internal/merger/merger.h"
#include "internal/server/server.h"
#include "tests/support/test_clock.h"

namespace corvane::server {
namespace {

using nlohmann::ordered_json;

using common::testing::FakeClock;
using common::testing::T0;

// Offsets are milliseconds here, because the ages under test have fractions of a second.
common::Time At(int64_t ms) { return T0().Add(std::chrono::milliseconds(ms)); }

merger::SourceConfig MakeSource(std::string id) {
  merger::SourceConfig s;
  s.ID = std::move(id);
  s.Name = "Receiver " + s.ID;
  s.Latitude = 51.5;
  s.Longitude = -0.1;
  return s;
}

std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Fills a merger with four aircraft from seven frames and stops the clock at 4 s, so each age and
// count below can be worked out from the constructor. A frame added there changes the message
// total that the route test expects.
class ReadsbTest : public ::testing::Test {
 protected:
  ReadsbTest() {
    merger_->AddSource(MakeSource("a"));
    merger_->AddSource(MakeSource("b"));

    // Heard by both receivers, with every field the tools show.
    modes::Aircraft ident{
        .ICAO24 = 0x4CA2D6, .Callsign = "RYR1AB  ", .Altitude = 35000, .Category = "Medium 34000-136000kg"};
    // This frame brings the callsign and category, which the later frames for the same address
    // leave unset. The test expects both to survive them.
    merger_->UpdateAircraft("a", ident, -20, At(0));
    modes::Aircraft pos{.ICAO24 = 0x4CA2D6,
                        .Latitude = 51.6123456789,
                        .Longitude = -0.2000004,
                        .VerticalRate = -640,
                        .GroundSpeed = 450,
                        .Track = 270,
                        .Squawk = "7700",
                        .Emergency = "General Emergency"};
    // The strongest level for this aircraft, though not the last one: receiver "a" is heard again
    // two seconds later at -30.
    merger_->UpdateAircraft("b", pos, -10.54, At(1000));
    merger_->UpdateAircraft("a", modes::Aircraft{.ICAO24 = 0x4CA2D6, .Altitude = 35025}, -30, At(3000));

    // On the ground, no position, a short callsign, heard twice.
    modes::Aircraft ground{.ICAO24 = 0x00ABCD, .Callsign = "KLM12", .Category = "Surface Vehicle", .OnGround = true};
    merger_->UpdateAircraft("a", ground, -25, At(2000));
    // -25 and -24.96 both round to -25.0 at one decimal, so the expected level depends on the
    // rounding and not on how the two are combined.
    merger_->UpdateAircraft("a", ground, -24.96, At(2500));

    // One frame and no position: left out. One frame with a position: listed.
    merger_->UpdateAircraft("b", modes::Aircraft{.ICAO24 = 0x3C6666, .Altitude = 1000}, -5, At(3500));
    merger_->UpdateAircraft("b", modes::Aircraft{.ICAO24 = 0xABCDEF, .Latitude = 50, .Longitude = 8}, -5, At(3500));
    // Moved last, so "seen" is 1 s for the frame at 3000, 1.5 s for 2500 and 0.5 s for 3500.
    clock_.Set(At(4000));
  }

  // Runs the writer directly over a snapshot, without a server. `messages` is handed through as
  // given, so it need not match the frames merged.
  ordered_json Aircraft(uint64_t messages) {
    std::string body;
    {
      common::JsonWriter w(body);
      WriteReadsbAircraft(w, merger_->GetAircraft(), clock_.Now(), messages);
    }
    return ordered_json::parse(body);
  }

  // Declared before merger_, which is initialized from it; members are built in this order, and
  // both exist before the constructor body merges its frames.
  FakeClock clock_{At(0)};
  std::unique_ptr<merger::Merger> merger_ = merger::NewMerger(clock_);
};

// Checks one aircraft with every optional field, one on the ground and one with only a position.
// The key lists are exact, so a field that was never received must be absent, not zero or null.
TEST_F(ReadsbTest, AircraftJsonHasTheToolsFieldsInTheirUnits) {
  const ordered_json j = Aircraft(1234);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"now", "messages", "aircraft"}));
  EXPECT_DOUBLE_EQ(j["now"].get<double>(), 1714564804.0);
  EXPECT_EQ(j["messages"], 1234);
  ASSERT_TRUE(j["aircraft"].is_array());
  // Three of the four: 3C6666 has one frame and no position.
  ASSERT_EQ(j["aircraft"].size(), 3u);

  // Ordered by address, lower-case six digits.
  EXPECT_EQ(j["aircraft"][0]["hex"], "00abcd");
  EXPECT_EQ(j["aircraft"][1]["hex"], "4ca2d6");
  EXPECT_EQ(j["aircraft"][2]["hex"], "abcdef");

  const ordered_json& full = j["aircraft"][1];
  EXPECT_EQ(Keys(full),
            (std::vector<std::string>{"hex", "flight", "alt_baro", "gs", "track", "baro_rate", "squawk", "emergency",
                                      "category", "lat", "lon", "seen_pos", "seen", "messages", "rssi"}));
  EXPECT_EQ(full["flight"], "RYR1AB  ");
  // 35000 from the first frame was replaced by the one at 3 s. That frame set nothing else, and
  // the other fields keep their earlier values.
  EXPECT_EQ(full["alt_baro"], 35025);  // feet, the latest
  EXPECT_EQ(full["gs"], 450);          // knots
  EXPECT_EQ(full["track"], 270);       // degrees
  EXPECT_EQ(full["baro_rate"], -640);  // feet per minute
  EXPECT_EQ(full["squawk"], "7700");
  EXPECT_EQ(full["emergency"], "general");
  EXPECT_EQ(full["category"], "A3");
  // Coordinates are rounded to six decimals: 51.6123456789 becomes 51.612346 and -0.2000004
  // becomes -0.2.
  EXPECT_DOUBLE_EQ(full["lat"].get<double>(), 51.612346);
  EXPECT_DOUBLE_EQ(full["lon"].get<double>(), -0.2);
  // The position has its own age. It came at 1 s, and the altitude frame at 3 s renewed "seen" but
  // not "seen_pos".
  EXPECT_DOUBLE_EQ(full["seen_pos"].get<double>(), 3.0);  // position at 1 s, now 4 s
  EXPECT_DOUBLE_EQ(full["seen"].get<double>(), 1.0);      // last frame at 3 s
  EXPECT_EQ(full["messages"], 3);
  // -10.54 is rounded to one decimal.
  EXPECT_DOUBLE_EQ(full["rssi"].get<double>(), -10.5);  // the best receiver, b, not the latest, a

  const ordered_json& ground = j["aircraft"][0];
  EXPECT_EQ(Keys(ground),
            (std::vector<std::string>{"hex", "flight", "alt_baro", "category", "seen", "messages", "rssi"}));
  EXPECT_EQ(ground["flight"], "KLM12   ");  // blank-padded to 8
  // The word takes the place of the number, so a reader of this field has to accept both types.
  EXPECT_EQ(ground["alt_baro"], "ground");
  EXPECT_EQ(ground["category"], "C0");
  EXPECT_DOUBLE_EQ(ground["seen"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(ground["rssi"].get<double>(), -25.0);

  const ordered_json& single = j["aircraft"][2];
  EXPECT_EQ(Keys(single), (std::vector<std::string>{"hex", "lat", "lon", "seen_pos", "seen", "messages", "rssi"}));
  EXPECT_EQ(single["messages"], 1);
  EXPECT_DOUBLE_EQ(single["seen_pos"].get<double>(), 0.5);
}

TEST_F(ReadsbTest, StaleAndEmptyStoresGiveWhatTheToolsExpect) {
  // The clock is 60.001 s past the last frame of 4CA2D6, just over the limit of 60 s, and 59.501 s
  // past the frames at 3.5 s. Of that pair only ABCDEF is listed, since the other still lacks a
  // position.
  clock_.Set(At(3000 + 60001));  // everything but the 3.5 s pair is stale
  ordered_json j = Aircraft(0);
  ASSERT_EQ(j["aircraft"].size(), 1u);
  EXPECT_EQ(j["aircraft"][0]["hex"], "abcdef");

  // An empty map must give an empty array, not null or a missing key. The half second also shows
  // that "now" keeps its fraction.
  merger::AircraftMap none;
  std::string body;
  {
    common::JsonWriter w(body);
    WriteReadsbAircraft(w, none, At(500), 0);
  }
  EXPECT_EQ(body, R"({"now":1714564800.5,"messages":0,"aircraft":[]})");
}

// The decoder's words are the keys here, so a changed spelling there has to be changed in the
// mapping too. "Reserved" has the code D0 as a category but none as an emergency.
TEST(ReadsbWordsTest, EveryCategoryAndEmergencyWordOfTheDecoder) {
  const std::vector<std::pair<std::string, std::string>> categories = {
      {"Reserved", "D0"},
      {"Surface Vehicle", "C0"},
      {"Surface Emergency Vehicle", "C1"},
      {"Surface Service Vehicle", "C3"},
      {"Ground Obstruction", "C4"},
      {"Light Aircraft", "B0"},
      {"Glider/Sailplane", "B1"},
      {"Lighter-than-Air", "B2"},
      {"Parachutist/Skydiver", "B3"},
      {"Ultralight/Hang-glider", "B4"},
      {"UAV", "B6"},
      {"Space Vehicle", "B7"},
      {"Aircraft", "A0"},
      {"Light < 7000kg", "A1"},
      {"Medium 7000-34000kg", "A2"},
      {"Medium 34000-136000kg", "A3"},
      {"High Vortex Large", "A4"},
      {"Heavy > 136000kg", "A5"},
      {"High Performance", "A6"},
      {"Rotorcraft", "A7"},
      {"Unknown", ""},
      {"", ""},
  };
  // A word without a code gives an empty string, as "Unknown" does.
  for (const auto& [words, code] : categories) EXPECT_EQ(readsbCategory(words), code) << words;
  const std::vector<std::pair<std::string, std::string>> emergencies = {
      {"None", "none"},
      {"General Emergency", "general"},
      {"Lifeguard/Medical", "lifeguard"},
      {"Minimum Fuel", "minfuel"},
      {"No Communications", "nordo"},
      {"Unlawful Interference", "unlawful"},
      {"Downed Aircraft", "downed"},
      {"", ""},
      {"Reserved", ""},
  };
  for (const auto& [words, code] : emergencies) EXPECT_EQ(readsbEmergency(words), code) << words;
}

TEST(ReadsbReceiverTest, RefreshHistoryOriginAndVersion) {
  std::string body;
  {
    common::JsonWriter w(body);
    WriteReadsbReceiver(w, 51.47, -0.46, "corvane 1.2.3");
  }
  // Comparing the whole text fixes the key order and the number format, and shows that the writer
  // adds no newline; the route does that.
  EXPECT_EQ(body, R"({"refresh":1000,"history":0,"lat":51.47,"lon":-0.46,"version":"corvane 1.2.3"})");
}

// The routes, through the server's own handler.
class ReadsbRoutesTest : public ReadsbTest {
 protected:
  // The base class has filled merger_ by the time the server takes it. Members of this class are
  // destroyed before those of the base, so the server goes before the merger it uses.
  ReadsbRoutesTest() : server_(NewServer(0, *merger_, assets::Static, {51.47, -0.46, "Home"})) {
    handler_ = server_->setupRoutes();
  }
  Response Do(const std::string& method, const std::string& path) {
    Request r;
    r.method = method;
    // No HTTP parser runs here, so both the raw target and the path that it would give must be set
    // by hand.
    r.target = r.path = path;
    Response w;
    handler_(w, r);
    return w;
  }

  std::unique_ptr<Server> server_;
  Handler handler_;
};

// The three routes share their headers, a trailing newline and a 405 for POST. The path must match
// exactly: a slash added to it gives 404.
TEST_F(ReadsbRoutesTest, DataRoutesAnswerJsonAndOnlyToGet) {
  for (const std::string path : {"/data/aircraft.json", "/data/receiver.json", "/data/stats.json"}) {
    SCOPED_TRACE(path);
    Response w = Do("GET", path);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
    ASSERT_FALSE(w.body.empty());
    EXPECT_EQ(w.body.back(), '\n');
    EXPECT_TRUE(ordered_json::accept(w.body));
    EXPECT_EQ(Do("POST", path).status, 405);
  }
  EXPECT_EQ(Do("GET", "/data/").status, 404);
  EXPECT_EQ(Do("GET", "/data/aircraft.json/").status, 404);
}

TEST_F(ReadsbRoutesTest, AircraftRouteCountsEveryMergedFrameAndReceiverRouteTheOrigin) {
  const ordered_json a = ordered_json::parse(Do("GET", "/data/aircraft.json").body);
  // 3 frames for 4CA2D6, 2 for 00ABCD and 1 each for the other two. The frame of 3C6666 counts
  // although that aircraft is not listed.
  EXPECT_EQ(a["messages"], 7);  // every frame the test merged, from the sources' counts
  // Ages are the merger's; the listing is the same as the writer's.
  EXPECT_EQ(a["aircraft"].size(), 3u);
  // These coordinates are the server's origin, not those of the receivers "a" and "b".
  const ordered_json r = ordered_json::parse(Do("GET", "/data/receiver.json").body);
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"refresh", "history", "lat", "lon", "version"}));
  EXPECT_EQ(r["refresh"], 1000);
  EXPECT_EQ(r["history"], 0);
  EXPECT_DOUBLE_EQ(r["lat"].get<double>(), 51.47);
  EXPECT_DOUBLE_EQ(r["lon"].get<double>(), -0.46);
  EXPECT_TRUE(r["version"].get<std::string>().starts_with("corvane ")) << r["version"];
}

}  // namespace
}  // namespace corvane::server
