/*
 * Sends requests straight to the server's handler and compares status, headers and body, with no
 * socket in between. The fixture's merger runs on a fake clock, which decides when an aircraft is
 * stale, while the timestamps in the bodies and the one-second body cache follow the real clock. A
 * test that changes the merger must therefore do so before it first asks for one of the two shared
 * lists. Expected bodies are written out in full or made with the same WriteJSON that the handlers
 * use.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assets/static.h"
#include "internal/common/json_writer.h"
#include "internal/merger/json.h"
#include "internal/merger/merger.h"
#include "internal/server/json_response.h"
#include "internal/server/server.h"
#include "tests/support/test_clock.h"

namespace corvane::server {
namespace {

using nlohmann::ordered_json;

using common::testing::FakeClock;
using common::testing::T0;

// Milliseconds after T0, fine enough to step just past the limit of 60 s.
common::Time At(int64_t ms) { return T0().Add(std::chrono::milliseconds(ms)); }

// A latitude or longitude of 0 means no position to the code under test, so passing 0, 0 makes an
// aircraft without one.
modes::Aircraft Positioned(uint32_t icao, double lat, double lon, int64_t alt = 0) {
  modes::Aircraft a;
  a.ICAO24 = icao;
  a.Latitude = lat;
  a.Longitude = lon;
  a.Altitude = alt;
  return a;
}

// The coordinates matter to the coverage test, where distances are measured from them.
merger::SourceConfig MakeSource(std::string id, double lat, double lon) {
  merger::SourceConfig s;
  s.ID = id;
  s.Name = "Receiver " + id;
  s.Host = "127.0.0.1";
  s.Port = 30005;
  s.Latitude = lat;
  s.Longitude = lon;
  return s;
}

std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// A server over a merger whose clock the test moves; requests go straight to
// the handler that setupRoutes builds.
class RestTest : public ::testing::Test {
 protected:
  RestTest() { Reset({51.47, -0.46, "Default Origin"}); }

  // Replaces the server but keeps merger_, so aircraft and sources already added are still there.
  // The old server is destroyed first, and the handler is taken again because the old one belonged
  // to it. A new server also starts with an empty body cache.
  void Reset(OriginConfig origin, std::string tileURL = {}) {
    server_.reset();
    server_ = NewServer(0, *merger_, assets::Static, std::move(origin), {}, std::move(tileURL));
    handler_ = server_->setupRoutes();
  }

  // The path is used exactly as given: nothing is decoded, so a test can put characters such as <
  // into it.
  Response Get(const std::string& path) {
    Request r;
    r.method = "GET";
    r.target = path;
    r.path = path;
    Response w;
    handler_(w, r);
    return w;
  }

  // The body of a successful JSON answer, parsed keeping key order.
  ordered_json GetJSON(const std::string& path) {
    Response w = Get(path);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(w.status, 200) << path;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json") << path;
    EXPECT_FALSE(w.body.empty()) << path;
    EXPECT_EQ(w.body.back(), '\n') << path;
    // A malformed body gives a discarded value instead of an exception, so the comparisons that
    // follow fail in the test itself.
    return ordered_json::parse(w.body, nullptr, /*allow_exceptions=*/false);
  }

  // What WriteJSON gives for the current snapshot of one aircraft.
  std::string SnapshotJSON(uint32_t icao) {
    // The fake clock stands still between this snapshot and the request, so an age in the record
    // is the same in both. The address must be in the merger, or at() throws.
    merger::AircraftMap all = merger_->GetAircraft();
    std::string out;
    common::JsonWriter jw(out);
    merger::WriteJSON(jw, all.at(icao));
    return out + "\n";
  }

  // Declared first, since merger_ is initialized from it. The server comes after the merger it
  // uses and so is destroyed before it.
  FakeClock clock_{T0()};
  std::unique_ptr<merger::Merger> merger_ = merger::NewMerger(clock_);
  std::unique_ptr<Server> server_;
  Handler handler_;
};

TEST_F(RestTest, EmptyStore) {
  // The timestamp comes from unixNow and not from the fake clock, so it can only be bounded by
  // readings before and after the two requests.
  const int64_t before = unixNow();
  Response aircraft = Get("/api/aircraft");
  Response debug = Get("/api/debug/aircraft");
  const int64_t after = unixNow();

  ordered_json a = ordered_json::parse(aircraft.body);
  EXPECT_EQ(Keys(a), (std::vector<std::string>{"aircraft", "count", "timestamp"}));
  // With no aircraft the list is an empty object, while the sources further down are an empty
  // array.
  EXPECT_EQ(a["aircraft"], ordered_json::object());
  EXPECT_EQ(a["count"], 0);
  EXPECT_GE(a["timestamp"].get<int64_t>(), before);
  EXPECT_LE(a["timestamp"].get<int64_t>(), after);
  // Puts the received timestamp into the expected text, so the rest of the body is compared byte
  // by byte.
  EXPECT_EQ(aircraft.body, "{\"aircraft\":{},\"count\":0,\"timestamp\":" + a["timestamp"].dump() + "}\n");

  ordered_json d = ordered_json::parse(debug.body);
  EXPECT_EQ(debug.body,
            "{\"all_aircraft\":{},\"all_count\":0,\"filtered_aircraft\":{},\"filtered_count\":0,"
            "\"timestamp\":" +
                d["timestamp"].dump() + "}\n");
  EXPECT_GE(d["timestamp"].get<int64_t>(), before);
  EXPECT_LE(d["timestamp"].get<int64_t>(), after);

  EXPECT_EQ(Get("/api/sources").body, "{\"count\":0,\"sources\":[]}\n");
  EXPECT_EQ(Get("/api/stats").body,
            "{\"active_sources\":0,\"aircraft_by_sources\":{},\"total_aircraft\":0,\"total_messages\":0}\n");
}

// Four aircraft, of which one has both coordinates. The filtered list has that one, and the debug
// view shows it beside the full list of four.
TEST_F(RestTest, PositionFilterKeepsOnlyAircraftWithLatitudeAndLongitude) {
  merger_->UpdateAircraft("rx", Positioned(0x4CA2D6, 51.5, -0.1, 35000), -10, T0());
  merger_->UpdateAircraft("rx", Positioned(0x00ABCD, 0, 0, 12000), -20, T0());  // no position
  merger_->UpdateAircraft("rx", Positioned(0x000001, 0, 7.5), -20, T0());       // on the equator
  merger_->UpdateAircraft("rx", Positioned(0x000002, 48.0, 0), -20, T0());      // on the meridian

  ordered_json a = GetJSON("/api/aircraft");
  EXPECT_EQ(Keys(a["aircraft"]), (std::vector<std::string>{"4CA2D6"}));
  EXPECT_EQ(a["count"], 1);
  EXPECT_EQ(a["aircraft"]["4CA2D6"]["ICAO24"], "4CA2D6");

  ordered_json d = GetJSON("/api/debug/aircraft");
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"all_aircraft", "all_count", "filtered_aircraft", "filtered_count",
                                               "timestamp"}));
  // The keys are six upper-case digits with leading zeros, in ascending order of address.
  EXPECT_EQ(Keys(d["all_aircraft"]), (std::vector<std::string>{"000001", "000002", "00ABCD", "4CA2D6"}));
  EXPECT_EQ(d["all_count"], 4);
  EXPECT_EQ(Keys(d["filtered_aircraft"]), (std::vector<std::string>{"4CA2D6"}));
  // Both routes have to apply the same filter.
  EXPECT_EQ(d["filtered_count"], a["count"]);

  // The single-aircraft answer applies no filter and is the record's JSON form.
  Response w = Get("/api/aircraft/00abcd");
  // 00ABCD has no position and is missing from the list above, yet asking for it by address finds
  // it.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, SnapshotJSON(0x00ABCD));
  EXPECT_EQ(Get("/api/aircraft/4CA2D6").body, SnapshotJSON(0x4CA2D6));
}

// Builds the state by hand, since no merger is needed to test the predicate.
TEST_F(RestTest, IsAircraftUsefulLooksAtLatitudeAndLongitudeOnly) {
  merger::AircraftState s;
  EXPECT_FALSE(isAircraftUseful(s));
  s.Aircraft.Latitude = 1;
  // One coordinate is not enough.
  EXPECT_FALSE(isAircraftUseful(s));
  s.Aircraft.Longitude = -1;
  EXPECT_TRUE(isAircraftUseful(s));
  // Age and altitude play no part here; stale aircraft are left out when the merger makes its
  // snapshot.
  s.Age = 1e6;
  s.Aircraft.Altitude = 0;
  EXPECT_TRUE(isAircraftUseful(s));
}

// One "0x" or "0X" may stand in front, leading zeros are skipped however many there are, and at
// most six significant hex digits may follow. So 000000004ca2d6 finds the aircraft, while 1000000
// has seven digits and is refused.
TEST_F(RestTest, IcaoVariants) {
  merger_->UpdateAircraft("rx", Positioned(0x4CA2D6, 51.5, -0.1), -10, T0());
  const std::string want = SnapshotJSON(0x4CA2D6);
  struct Case {
    const char* icao;
    int status;
    const char* text;  // error text, or nullptr for the aircraft
  };
  // 400 and 404 tell a malformed address from an unknown one: 0FFFFFF is read as FFFFFF, a valid
  // address that nobody has sent, and gives 404. A sign, an underscore or a trailing space gives
  // 400.
  for (const Case& c : {
           Case{"4ca2d6", 200, nullptr},
           Case{"4CA2D6", 200, nullptr},
           Case{"004CA2D6", 200, nullptr},
           Case{"000000004ca2d6", 200, nullptr},
           // As the README writes it.
           Case{"0x4CA2D6", 200, nullptr},
           Case{"0X4ca2d6", 200, nullptr},
           Case{"0x", 400, "Invalid ICAO address"},
           Case{"0x0x4CA2D6", 400, "Invalid ICAO address"},
           Case{"x4CA2D6", 400, "Invalid ICAO address"},
           Case{"XYZ", 400, "Invalid ICAO address"},
           Case{"-1", 400, "Invalid ICAO address"},
           Case{"+4CA2D6", 400, "Invalid ICAO address"},
           Case{"4CA_2D6", 400, "Invalid ICAO address"},
           Case{"4CA2D6 ", 400, "Invalid ICAO address"},
           Case{"100000000", 400, "Invalid ICAO address"},
           Case{"14CA2D6FF", 400, "Invalid ICAO address"},
           // Seven or eight significant digits are no 24-bit address.
           Case{"FFFFFFFF", 400, "Invalid ICAO address"},
           Case{"1000000", 400, "Invalid ICAO address"},
           Case{"14CA2D6", 400, "Invalid ICAO address"},
           Case{"FFFFFF", 404, "Aircraft not found"},
           Case{"0FFFFFF", 404, "Aircraft not found"},
           Case{"1004CA2D6", 400, "Invalid ICAO address"},
           Case{"4CA2D7", 404, "Aircraft not found"},
           Case{"01004CA2D6", 400, "Invalid ICAO address"},
       }) {
    Response w = Get(std::string("/api/aircraft/") + c.icao);
    EXPECT_EQ(w.status, c.status) << c.icao;
    if (c.text == nullptr) {
      EXPECT_EQ(w.body, want) << c.icao;
      continue;
    }
    // Errors are plain text that ends in a newline, unlike the JSON answers of the same route.
    EXPECT_EQ(w.body, std::string(c.text) + "\n") << c.icao;
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.icao;
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff") << c.icao;
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*") << c.icao;
  }
}

// The two aircraft were last heard at 0 and 30 s. At 60.001 s the first is just past the limit and
// the second is 30.001 s old, so each route must show exactly one.
TEST_F(RestTest, AStaleAircraftIsGoneAtOnceFromTheStatisticsToo) {
  merger_->UpdateAircraft("rx", Positioned(0x4CA2D6, 51.5, -0.1), -10, T0());
  merger_->UpdateAircraft("rx", Positioned(0x3C6586, 50.1, 8.6), -12, At(30'000));
  clock_.Set(At(60'000));
  EXPECT_EQ(Get("/api/aircraft/4CA2D6").status, 200);  // exactly 60 s is not stale
  clock_.Set(At(60'001));
  EXPECT_EQ(Get("/api/aircraft/4CA2D6").status, 404);
  EXPECT_EQ(Get("/api/aircraft/4CA2D6").body, "Aircraft not found\n");
  // This list is kept for one real second, whatever the fake clock says. It is asked for here for
  // the first time; an earlier request in this test could have left a body with both aircraft.
  EXPECT_EQ(Keys(GetJSON("/api/aircraft")["aircraft"]), (std::vector<std::string>{"3C6586"}));
  EXPECT_EQ(GetJSON("/api/coverage/rx")["points"].size(), 1u);
  // Not only once the cleanup has run: the count agrees with the list.
  EXPECT_EQ(GetJSON("/api/stats")["total_aircraft"], 1);
}

// Three frames: 4CA2D6 is heard by both receivers and 3C6586 by "a" alone.
TEST_F(RestTest, SourcesAndStatistics) {
  auto a = MakeSource("a", 52.0, 4.0);
  auto b = MakeSource("b", 51.0, 0.0);
  merger_->AddSource(a);
  merger_->AddSource(b);
  merger_->UpdateAircraft("a", Positioned(0x4CA2D6, 51.5, -0.1), -10, T0());
  merger_->UpdateAircraft("b", Positioned(0x4CA2D6, 51.5, -0.1), -11, T0());
  merger_->UpdateAircraft("a", Positioned(0x3C6586, 0, 0), -12, T0());

  Response w = Get("/api/sources");
  ordered_json s = ordered_json::parse(w.body);
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"count", "sources"}));
  EXPECT_EQ(s["count"], 2);
  ASSERT_EQ(s["sources"].size(), 2u);
  // Collected in a set, so the test does not depend on the order in which the sources are listed.
  std::set<std::string> ids;
  for (const auto& src : s["sources"]) {
    ids.insert(src["id"].get<std::string>());
    EXPECT_EQ(Keys(src), (std::vector<std::string>{"id", "name", "host", "port", "latitude", "longitude", "altitude",
                                                   "active", "last_seen", "messages", "aircraft"}));
  }
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));

  std::string stats;
  common::JsonWriter jw(stats);
  merger::WriteJSON(jw, merger_->GetStatistics());
  EXPECT_EQ(Get("/api/stats").body, stats + "\n");
  ordered_json st = ordered_json::parse(stats);
  // The keys are numbers of receivers and the values numbers of aircraft: one heard by a single
  // receiver, one by two. An aircraft without a position counts here as well.
  EXPECT_EQ(st["aircraft_by_sources"], ordered_json::parse(R"({"1":1,"2":1})"));
  EXPECT_EQ(st["total_messages"], 3);
  EXPECT_EQ(st["active_sources"], 2);
}

// Compares whole bodies, because an optional key has to be absent when it is empty.
TEST_F(RestTest, OriginWithAndWithoutName) {
  EXPECT_EQ(Get("/api/origin").body, "{\"latitude\":51.47,\"longitude\":-0.46,\"name\":\"Default Origin\"}\n");
  Reset({52.1, 4.3, ""});
  EXPECT_EQ(Get("/api/origin").body, "{\"latitude\":52.1,\"longitude\":4.3}\n");
  Reset({0, 5, "<Mast & Roof>"});
  EXPECT_EQ(Get("/api/origin").body, "{\"latitude\":0,\"longitude\":5,\"name\":\"\\u003cMast \\u0026 Roof\\u003e\"}\n");
  // A configured tile URL goes to the page with the origin.
  Reset({52.1, 4.3, ""}, "http://127.0.0.1:9/{z}/{x}/{y}.png");
  EXPECT_EQ(Get("/api/origin").body,
            "{\"latitude\":52.1,\"longitude\":4.3,\"tile_url\":\"http://127.0.0.1:9/{z}/{x}/{y}.png\"}\n");
}

// JSON has no form for NaN or infinity. A body that fails part of the way is dropped as a whole,
// so a client gets nothing instead of half an object.
TEST_F(RestTest, ABodyThatCannotBeWrittenIsSentEmpty) {
  Reset({std::numeric_limits<double>::quiet_NaN(), 1, "x"});
  Response w = Get("/api/origin");
  // The status stays 200 and the content type stays JSON; the empty body is the only sign of the
  // failure.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "");

  // One unwritable source empties the whole list, not just its own entry.
  merger_->AddSource(MakeSource("inf", std::numeric_limits<double>::infinity(), 0));
  w = Get("/api/sources");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
}

// An unknown source is no error: it gets the same 200 answer as a receiver that has heard nothing.
TEST_F(RestTest, CoverageOfAnUnknownSource) {
  merger_->UpdateAircraft("rx", Positioned(0x4CA2D6, 51.5, -0.1), -10, T0());
  // The identifier is repeated in the answer. The aircraft heard by "rx" must not show up under
  // another name.
  EXPECT_EQ(Get("/api/coverage/nobody").body, "{\"points\":[],\"source\":\"nobody\"}\n");
  ordered_json h = GetJSON("/api/heatmap/nobody");
  // Nothing heard: one point, the origin, not min above max.
  EXPECT_EQ(h["bounds"].dump(), R"({"maxLat":51.47,"maxLon":-0.46,"minLat":51.47,"minLon":-0.46})");
  // The grid keeps its full 100 by 100 size even without data.
  ASSERT_EQ(h["grid"].size(), 100u);
  for (const auto& row : h["grid"]) {
    ASSERT_EQ(row.size(), 100u);
    for (const auto& cell : row) EXPECT_EQ(cell, 0);
  }
}

// One aircraft heard by two receivers at different levels and distances. Each answer must hold the
// figures of the receiver asked for and not the best or latest of the two.
TEST_F(RestTest, CoveragePointsCarryTheSourcesOwnSignalAndDistance) {
  merger_->AddSource(MakeSource("a", 51.0, 0.0));
  merger_->AddSource(MakeSource("b", 52.0, 1.0));
  merger_->UpdateAircraft("a", Positioned(0x4CA2D6, 51.5, 0.5, 36000), -10, T0());
  merger_->UpdateAircraft("b", Positioned(0x4CA2D6, 51.5, 0.5, 36000), -25.5, T0());
  // The expected signal and distance are read from the merger's own record, so the test does not
  // repeat the distance formula.
  merger::AircraftState snap = merger_->GetAircraft().at(0x4CA2D6);

  for (const char* id : {"a", "b"}) {
    ordered_json c = GetJSON(std::string("/api/coverage/") + id);
    EXPECT_EQ(Keys(c), (std::vector<std::string>{"points", "source"}));
    EXPECT_EQ(c["source"], id);
    ASSERT_EQ(c["points"].size(), 1u);
    const ordered_json& p = c["points"][0];
    EXPECT_EQ(Keys(p), (std::vector<std::string>{"altitude", "distance", "lat", "lon", "signal"}));
    EXPECT_EQ(p["altitude"], 36000);
    EXPECT_EQ(p["lat"], 51.5);
    EXPECT_EQ(p["lon"], 0.5);
    EXPECT_EQ(p["signal"], snap.Sources.at(id).SignalLevel);
    EXPECT_EQ(p["distance"], snap.Sources.at(id).Distance);
    // Both figures would also agree if no distance had been worked out; this rules out that zero.
    EXPECT_GT(p["distance"].get<double>(), 0);
  }
  // The identifier is used as it came, escaped as JSON text.
  Response w = Get("/api/coverage/<x>");
  EXPECT_EQ(w.body, "{\"points\":[],\"source\":\"\\u003cx\\u003e\"}\n");
}

// The bounds fit the aircraft heard, so the lower corner falls in cell 0, 0 and the upper one in
// 99, 99. The maximum must land in the last cell and not one past it.
TEST_F(RestTest, HeatmapOfTwoAircraftFillsTheCorners) {
  merger_->UpdateAircraft("rx", Positioned(0x000001, 50.0, 1.0), -20, T0());
  merger_->UpdateAircraft("rx", Positioned(0x000002, 51.0, 3.0), -30, T0());
  // Heard by another receiver and far outside; if it were counted, the bounds would stretch to 40
  // and -5.
  merger_->UpdateAircraft("other", Positioned(0x000003, 40.0, -5.0), -5, T0());
  ordered_json h = GetJSON("/api/heatmap/rx");
  EXPECT_EQ(Keys(h), (std::vector<std::string>{"bounds", "grid"}));
  EXPECT_EQ(h["bounds"].dump(), R"({"maxLat":51,"maxLon":3,"minLat":50,"minLon":1})");
  for (int r = 0; r < 100; ++r) {
    for (int c = 0; c < 100; ++c) {
      // A cell holds the signal level of its aircraft, and 0 stands for an empty cell.
      double want = r == 0 && c == 0 ? -20 : r == 99 && c == 99 ? -30 : 0;
      ASSERT_EQ(h["grid"][r][c], want) << r << "," << c;
    }
  }
}

// The aircraft without a position is not filtered out: it counts at 0, 0 and pulls the lower
// bounds down to there.
TEST_F(RestTest, HeatmapSumsAircraftOfOneCellAndCountsUnpositionedAtZero) {
  merger_->UpdateAircraft("rx", Positioned(0x000001, 50.0, 1.0), -20, T0());
  merger_->UpdateAircraft("rx", Positioned(0x000002, 50.0, 1.0), -15, T0());
  merger_->UpdateAircraft("rx", Positioned(0x000003, 0, 0), -40, T0());
  ordered_json h = GetJSON("/api/heatmap/rx");
  EXPECT_EQ(h["bounds"].dump(), R"({"maxLat":50,"maxLon":1,"minLat":0,"minLon":0})");
  EXPECT_EQ(h["grid"][0][0], -40);
  // The two aircraft share a cell, and their levels are added: -20 - 15 = -35.
  EXPECT_EQ(h["grid"][99][99], -35);
}

// A cell index needs a latitude range and a longitude range that are not empty. If either is, the
// grid stays at zero, although the bounds are still reported.
TEST_F(RestTest, HeatmapWithCollapsedBoundsIsAllZeros) {
  merger_->UpdateAircraft("rx", Positioned(0x000001, 50.0, 1.0), -20, T0());
  ordered_json one = GetJSON("/api/heatmap/rx");
  EXPECT_EQ(one["bounds"].dump(), R"({"maxLat":50,"maxLon":1,"minLat":50,"minLon":1})");
  // Same parallel, different meridians: the latitude range is empty.
  merger_->UpdateAircraft("rx", Positioned(0x000002, 50.0, 2.0), -20, T0());
  ordered_json line = GetJSON("/api/heatmap/rx");
  EXPECT_EQ(line["bounds"].dump(), R"({"maxLat":50,"maxLon":2,"minLat":50,"minLon":1})");
  // Checks both answers: one aircraft, where both ranges are empty, and two on the same parallel,
  // where only the longitude differs.
  for (const ordered_json* h : {&one, &line}) {
    for (const auto& row : (*h)["grid"]) {
      for (const auto& cell : row) ASSERT_EQ(cell, 0);
    }
  }
  // Coverage needs no range, so it still has both aircraft.
  EXPECT_EQ(GetJSON("/api/coverage/rx")["points"].size(), 2u);
}

TEST(ContentTypeTest, Table) {
  struct Case {
    const char* ext;
    const char* type;
  };
  // The lookup needs the dot and is case-sensitive: .HTML and html both get the fallback type, as
  // does an empty extension.
  for (const Case& c : {
           Case{".html", "text/html"},
           Case{".css", "text/css"},
           Case{".js", "application/javascript"},
           Case{".json", "application/json"},
           Case{".png", "image/png"},
           Case{".jpg", "image/jpeg"},
           Case{".jpeg", "image/jpeg"},
           Case{".svg", "image/svg+xml"},
           Case{".ico", "image/x-icon"},
           Case{".HTML", "application/octet-stream"},
           Case{".Js", "application/octet-stream"},
           Case{"", "application/octet-stream"},
           Case{".txt", "application/octet-stream"},
           Case{"html", "application/octet-stream"},
       }) {
    EXPECT_EQ(getContentType(c.ext), c.type) << c.ext;
  }
}

}  // namespace
}  // namespace corvane::server
