// /metrics read back by a small parser of the Prometheus text format.
#include "internal/server/metrics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "assets/static.h"
#include "internal/merger/merger.h"
#include "internal/server/metrics_text.h"
#include "internal/server/server.h"

namespace corvane::server {
namespace {

using Labels = std::map<std::string, std::string>;

// What a scrape holds: each family's type and help, and every series' value.
struct Exposition {
  // Keyed by the family name in the header lines, so the _sum and _count samples of a summary have
  // no entry of their own here.
  std::map<std::string, std::string> types;
  std::map<std::string, std::string> helps;
  // The labels sit in an ordered map, so two samples whose labels differ only in their order share
  // a key and count as the same series.
  std::map<std::pair<std::string, Labels>, double> series;
  // Problems are collected rather than thrown, so one scrape reports every bad line found; Scrape
  // turns each entry into a test failure.
  std::vector<std::string> errors;

  // An absent series reads as -1, which no counter can hold, so expecting 0 also proves that the
  // series was written. The label set must match completely: asking by receiver alone does not
  // find a series that also has a reason.
  double Get(const std::string& name, const Labels& labels = {}) const {
    auto it = series.find({name, labels});
    return it == series.end() ? -1 : it->second;
  }
  // Ignores the labels, for checks that a metric is there or not whatever labels it carries.
  bool Has(const std::string& name) const {
    for (const auto& [key, v] : series) {
      if (key.first == name) return true;
    }
    return false;
  }
};

// A digit is allowed anywhere but in first place. The colon is allowed for metric names; the loop
// that reads label keys rules it out itself.
bool NameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

// The family a sample belongs to: summaries own their _sum and _count.
std::string FamilyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // The suffix is dropped only if the shorter name is already declared as a summary:
  // corvane_push_serialise_seconds_sum belongs to corvane_push_serialise_seconds, while a counter
  // whose own name ends in _count keeps its full name.
  for (const char* suffix : {"_sum", "_count"}) {
    const std::string s = suffix;
    if (name.size() > s.size() && name.ends_with(s)) {
      auto it = types.find(name.substr(0, name.size() - s.size()));
      if (it != types.end() && it->second == "summary") return it->first;
    }
  }
  return name;
}

// Walks the text line by line, filing header lines under their family and samples under name and
// labels. A line too broken to read is recorded and skipped, and parsing goes on with the next, so
// later series can still be looked up.
Exposition Parse(const std::string& text) {
  Exposition e;
  size_t lineNo = 0;
  size_t at = 0;
  if (text.empty() || text.back() != '\n') e.errors.push_back("no final line feed");
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without its line feed is still parsed; the position then passes the end of the
    // text and stops the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // Counted before use and for blank lines too, so messages number the lines from 1.
    ++lineNo;
    // Only records the problem. Each caller decides whether the rest of the line can still be
    // read, which is why some go on and others leave the line.
    auto fail = [&](const std::string& why) {
      e.errors.push_back("line " + std::to_string(lineNo) + ": " + why + ": " + line);
    };
    if (line.empty()) continue;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      // Both prefixes are seven characters long, so one cut serves both, and the third character
      // tells HELP from TYPE.
      const std::string rest = line.substr(7);
      const size_t sp = rest.find(' ');
      // A name with no blank after it fails, but a blank followed by an empty help text is
      // accepted.
      if (sp == std::string::npos) {
        fail("no text");
        continue;
      }
      const std::string name = rest.substr(0, sp);
      auto& map = line[2] == 'H' ? e.helps : e.types;
      // A second declaration is an error even if it says the same, because a family gets its
      // header lines once.
      if (map.contains(name)) fail("declared twice");
      map[name] = rest.substr(sp + 1);
      if (line[2] == 'T' &&
          !std::set<std::string>{"counter", "gauge", "summary", "untyped", "histogram"}.contains(rest.substr(sp + 1))) {
        fail("unknown type");
      }
      continue;
    }
    if (line[0] == '#') continue;
    // From here one cursor moves through the sample: name, optional label block, blank, value.
    size_t i = 0;
    std::string name;
    while (i < line.size() && NameChar(line[i], i == 0)) name += line[i++];
    if (name.empty()) {
      fail("no metric name");
      continue;
    }
    Labels labels;
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        std::string key;
        while (i < line.size() && NameChar(line[i], key.empty()) && line[i] != ':') key += line[i++];
        // The bound on i + 1 comes before the two character tests, so a line cut off right after
        // the key is reported and not read past its end.
        if (key.empty() || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') {
          fail("bad label");
          break;
        }
        i += 2;
        std::string value;
        // Undoes the writer's escaping: a backslash before n gives a line feed, before any other
        // character that character itself. Skipping both characters at once keeps an escaped quote
        // from ending the value.
        while (i < line.size() && line[i] != '"') {
          // A backslash that is the last character of the line has no partner; it is taken
          // literally and the value is then reported as unterminated.
          if (line[i] == '\\' && i + 1 < line.size()) {
            const char n = line[i + 1];
            value += n == 'n' ? '\n' : n;
            if (n != 'n' && n != '\\' && n != '"') fail("bad escape");
            i += 2;
          } else {
            value += line[i++];
          }
        }
        if (i >= line.size()) {
          fail("unterminated label value");
          break;
        }
        ++i;  // closing quote
        if (labels.contains(key)) fail("label twice");
        labels[key] = value;
        // The comma is optional here, so a trailing one before the closing brace is accepted.
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size() || line[i] != '}') continue;
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') {
      fail("no blank before the value");
      continue;
    }
    const std::string number = line.substr(i + 1);
    char* stop = nullptr;
    // strtod also reads the +Inf and NaN spellings that PromWriter uses.
    const double value = std::strtod(number.c_str(), &stop);
    // The number must reach to the end of the line, so a sample followed by a timestamp would be
    // reported too.
    if (number.empty() || *stop != '\0') fail("bad value");
    // Looks only at the types declared so far, which enforces the order: a # TYPE line that
    // follows its samples comes too late.
    const std::string family = FamilyOf(name, e.types);
    if (!e.types.contains(family)) fail("sample before its # TYPE");
    if (!e.helps.contains(family)) fail("sample without # HELP");
    // emplace keeps the first value when the key exists and reports the repeat, so a series
    // written twice is caught even with equal values.
    if (!e.series.emplace(std::make_pair(name, labels), value).second) fail("series twice");
  }
  return e;
}

// Supplies feed statuses to Metrics from a list the test can replace. The mutex lets Set and a
// scrape run on different threads.
class FakeFeeds {
 public:
  Metrics::FeedsFunc func() {
    // Captures the fake by pointer, so each call returns a copy of the list as it is then, and the
    // fake must outlive the last call.
    return [this] {
      std::lock_guard lock(mu_);
      return list_;
    };
  }
  void Set(std::vector<client::FeedStatus> list) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
  }

 private:
  std::mutex mu_;
  std::vector<client::FeedStatus> list_;
};

// Gives each counter its own multiple of base, so a metric wired to the wrong field shows up as a
// wrong number. Base 10 yields 100 received, 70 merged, 20 too short, 10 parity, 30 format, 40
// length and 50 unverified, all different.
client::FeedStatus Feed(std::string id, std::string name, uint64_t base, bool up) {
  client::FeedStatus f;
  f.ID = std::move(id);
  f.Name = std::move(name);
  f.FramesReceived = base * 10;
  f.FramesMerged = base * 7;
  f.DroppedTooShort = base * 2;
  f.DroppedParity = base;
  f.DroppedFormat = base * 3;
  f.DroppedLength = base * 4;
  f.DroppedUnverified = base * 5;
  // These two are integer divisions: base 10 gives 5 reconnects and 2 connect failures, while base
  // 3 gives 1 and 0.
  f.Reconnects = base / 2;
  f.ConnectFailures = base / 5;
  f.Up = up;
  return f;
}

class MetricsTest : public ::testing::Test {
 protected:
  // Two aircraft from one source, only the second with a position, so a scrape must show 2 tracked
  // and 1 positioned. The two updates are also the 2 merged frames that rx1 reports when no feed
  // function is set.
  MetricsTest() {
    auto rx = std::make_shared<merger::SourceConfig>();
    rx->ID = "rx1";
    merger_->AddSource(*rx);
    const common::Time now = common::Time::Now();
    modes::Aircraft a;
    a.ICAO24 = 0x111111;
    merger_->UpdateAircraft("rx1", a, -10, now);
    a.ICAO24 = 0x222222;
    a.Latitude = 50;
    a.Longitude = 8;
    merger_->UpdateAircraft("rx1", a, -10, now);
    // The server is never started in this fixture; Do hands requests straight to the handler that
    // setupRoutes returns.
    server_ = NewServer(0, *merger_, assets::Static, {});
    handler_ = server_->setupRoutes();
  }

  // Runs one request through the full routing without a socket. A target that does not parse fails
  // the test, but the request is still sent.
  Response Do(const std::string& method, const std::string& target) {
    Request r;
    r.method = method;
    r.target = target;
    EXPECT_TRUE(parseTarget(target, &r)) << target;
    Response w;
    handler_(w, r);
    return w;
  }

  // Every format error in the body fails the calling test, so each test that scrapes also checks
  // the syntax of the whole output.
  Exposition Scrape() {
    Response w = Do("GET", "/metrics");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; version=0.0.4");
    Exposition e = Parse(w.body);
    for (const std::string& err : e.errors) ADD_FAILURE() << err;
    return e;
  }

  // Declared before the server that is built on it: members are destroyed in reverse order, so the
  // server goes first.
  std::unique_ptr<merger::Merger> merger_ = merger::NewMerger();
  std::unique_ptr<Server> server_;
  Handler handler_;
  FakeFeeds feeds_;
};

TEST_F(MetricsTest, ReceiversAircraftPushAndBeastOutput) {
  // The first ID and name hold quotes, a backslash and a line feed, which must survive escaping
  // and parsing. The two feeds named b must merge: 40 + 60 frames received make 100, and 2 + 3
  // reconnects make 5.
  feeds_.Set({Feed("rx\"1\\", "Roof \"A\"\nnorth", 10, true), Feed("b", "Mast", 4, false), Feed("b", "Mast", 6, true)});
  server_->metrics().SetFeeds(feeds_.func());
  server_->metrics().SetBeastOutput([] {
    return output::BeastOutputStats{
        .clients = 2, .accepted = 5, .droppedSlow = 1, .framesPublished = 900, .bytesSent = 20000};
  });
  // Three connects and one disconnect leave 2 clients with 3 accepted. The slow drop raises its
  // own counter only and leaves the client gauge alone.
  WebSocketMetrics& ws = server_->metrics().websocket;
  ws.ClientConnected();
  ws.ClientConnected();
  ws.ClientConnected();
  ws.ClientDisconnected();
  ws.ClientDroppedSlow();
  // Sums over both pushes: 3 ms + 5 ms is 0.008 s and 1000 + 3000 is 4000 bytes, while the last
  // size is 3000.
  ws.PushSerialised(std::chrono::milliseconds(3), 1000);
  ws.PushSerialised(std::chrono::milliseconds(5), 3000);

  const Exposition e = Scrape();
  EXPECT_EQ(e.types.at("corvane_receiver_frames_received_total"), "counter");
  EXPECT_EQ(e.types.at("corvane_receiver_up"), "gauge");
  EXPECT_EQ(e.types.at("corvane_push_serialise_seconds"), "summary");

  const Labels rx1{{"receiver", "rx\"1\\"}};
  const Labels b{{"receiver", "b"}};
  EXPECT_EQ(e.Get("corvane_receiver_info", {{"receiver", "rx\"1\\"}, {"name", "Roof \"A\"\nnorth"}}), 1);
  EXPECT_EQ(e.Get("corvane_receiver_up", rx1), 1);
  EXPECT_EQ(e.Get("corvane_receiver_frames_received_total", rx1), 100);
  EXPECT_EQ(e.Get("corvane_receiver_frames_merged_total", rx1), 70);
  EXPECT_EQ(e.Get("corvane_receiver_frames_dropped_total", {{"receiver", "rx\"1\\"}, {"reason", "too_short"}}), 20);
  EXPECT_EQ(e.Get("corvane_receiver_frames_dropped_total", {{"receiver", "rx\"1\\"}, {"reason", "parity"}}), 10);
  EXPECT_EQ(e.Get("corvane_receiver_frames_dropped_total", {{"receiver", "rx\"1\\"}, {"reason", "format"}}), 30);
  EXPECT_EQ(e.Get("corvane_receiver_frames_dropped_total", {{"receiver", "rx\"1\\"}, {"reason", "length"}}), 40);
  EXPECT_EQ(e.Get("corvane_receiver_frames_dropped_total", {{"receiver", "rx\"1\\"}, {"reason", "unverified"}}), 50);
  EXPECT_EQ(e.Get("corvane_receiver_reconnects_total", rx1), 5);
  EXPECT_EQ(e.Get("corvane_receiver_connect_failures_total", rx1), 2);
  // Two clients under one ID: one series, their sum, up while either is.
  EXPECT_EQ(e.Get("corvane_receiver_frames_received_total", b), 100);
  EXPECT_EQ(e.Get("corvane_receiver_reconnects_total", b), 5);
  EXPECT_EQ(e.Get("corvane_receiver_up", b), 1);

  EXPECT_EQ(e.Get("corvane_aircraft_tracked"), 2);
  EXPECT_EQ(e.Get("corvane_aircraft_positioned"), 1);

  EXPECT_EQ(e.Get("corvane_websocket_clients"), 2);
  EXPECT_EQ(e.Get("corvane_websocket_clients_accepted_total"), 3);
  EXPECT_EQ(e.Get("corvane_websocket_clients_dropped_slow_total"), 1);
  // Compared with a tolerance, since 0.008 has no exact binary form and the result depends on how
  // the sum was converted.
  EXPECT_DOUBLE_EQ(e.Get("corvane_push_serialise_seconds_sum"), 0.008);
  EXPECT_EQ(e.Get("corvane_push_serialise_seconds_count"), 2);
  EXPECT_EQ(e.Get("corvane_push_bytes_sum"), 4000);
  EXPECT_EQ(e.Get("corvane_push_bytes_count"), 2);
  EXPECT_EQ(e.Get("corvane_push_last_bytes"), 3000);

  EXPECT_EQ(e.Get("corvane_beast_out_clients"), 2);
  EXPECT_EQ(e.Get("corvane_beast_out_clients_accepted_total"), 5);
  EXPECT_EQ(e.Get("corvane_beast_out_clients_dropped_slow_total"), 1);
  EXPECT_EQ(e.Get("corvane_beast_out_frames_total"), 900);
  EXPECT_EQ(e.Get("corvane_beast_out_bytes_total"), 20000);
  EXPECT_TRUE(e.Has("corvane_build_info"));
  // A start time counts seconds since the Unix epoch, so an uptime exported by mistake would fall
  // far short of this bound.
  EXPECT_GT(e.Get("corvane_start_time_seconds"), 1.7e9);
}

// Leaves out SetFeeds and SetBeastOutput: the receiver figures must then come from the merger, and
// the Beast families must be absent instead of zero.
TEST_F(MetricsTest, WithoutClientCountersTheMergersSourcesStandInAndNoBeastOutput) {
  const Exposition e = Scrape();
  const Labels rx1{{"receiver", "rx1"}};
  EXPECT_EQ(e.Get("corvane_receiver_frames_merged_total", rx1), 2);
  EXPECT_EQ(e.Get("corvane_receiver_up", rx1), 1);  // the merger marks a source active on its frames
  // Expecting 0, not the -1 of a missing series, shows that the drop reasons are written even
  // without feed counters.
  EXPECT_EQ(e.Get("corvane_receiver_frames_dropped_total", {{"receiver", "rx1"}, {"reason", "parity"}}), 0);
  EXPECT_FALSE(e.Has("corvane_beast_out_clients"));
  EXPECT_EQ(e.Get("corvane_websocket_clients"), 0);
}

TEST_F(MetricsTest, FeedersAndFeederPorts) {
  // Base 3 makes 30 frames received. Connections and Replaced are set separately, because Feed
  // leaves them at their defaults.
  client::FeedStatus feeder = Feed("feeder-10.0.0.7", "feeder-10.0.0.7", 3, true);
  feeder.Feeder = true;
  feeder.Connections = 4;
  feeder.Replaced = 1;
  feeds_.Set({Feed("dish", "Dish", 2, true), feeder});
  server_->metrics().SetFeeds(feeds_.func());
  // The second listener has refused nobody, which lets the test check that a zero count still
  // produces a series.
  server_->metrics().SetFeederPorts([] {
    return std::vector<client::FeederListenerStats>{
        {.listener = "shared", .port = 30004, .accepted = 9, .refusedNotAllowed = 2, .refusedLimit = 1},
        {.listener = "roof", .port = 30104, .accepted = 1, .refusedNotAllowed = 0, .refusedLimit = 0}};
  });
  const Exposition e = Scrape();
  const Labels f{{"receiver", "feeder-10.0.0.7"}};
  EXPECT_EQ(e.types.at("corvane_feeder_connected"), "gauge");
  EXPECT_EQ(e.Get("corvane_feeder_connected", f), 1);
  EXPECT_EQ(e.Get("corvane_feeder_frames_total", f), 30);
  EXPECT_EQ(e.Get("corvane_feeder_connections_total", f), 4);
  EXPECT_EQ(e.Get("corvane_feeder_replaced_total", f), 1);
  EXPECT_EQ(e.Get("corvane_receiver_up", f), 1) << "a feeder is a receiver too";
  EXPECT_EQ(e.Get("corvane_feeder_connected", {{"receiver", "dish"}}), -1) << "a dialled receiver is no feeder";
  EXPECT_EQ(e.Get("corvane_feeder_accepted_total", {{"listener", "shared"}, {"port", "30004"}}), 9);
  auto refused = [&](const char* listener, const char* port, const char* reason) {
    return e.Get("corvane_feeder_refused_total", {{"listener", listener}, {"port", port}, {"reason", reason}});
  };
  EXPECT_EQ(refused("shared", "30004", "not_allowed"), 2);
  EXPECT_EQ(refused("shared", "30004", "limit"), 1);
  EXPECT_EQ(refused("roof", "30104", "limit"), 0);
}

// Requests are counted under the route's template and not the target, so queries and aircraft
// addresses do not each create a new series.
TEST_F(MetricsTest, HttpRequestsByRouteTemplateAndStatus) {
  struct Req {
    const char* method;
    const char* target;
    int status;
  };
  // The two GETs of the aircraft list, one with a query, share a series and count 2. The
  // well-formed but untracked address gives 404 and the malformed one 400, both under the {icao}
  // template. The doubled slash is redirected before a route is chosen, so it counts as unmatched.
  const std::vector<Req> reqs = {
      {"GET", "/api/aircraft", 200},        {"GET", "/api/aircraft?x=1", 200}, {"POST", "/api/aircraft", 405},
      {"GET", "/api/aircraft/4CA2D6", 404}, {"GET", "/api/aircraft/zz", 400},  {"GET", "/nope", 404},
      {"OPTIONS", "/api/aircraft", 200},    {"GET", "/api//aircraft", 301},    {"GET", "/static/js/app.js", 200},
      {"GET", "/data/aircraft.json", 200},
  };
  for (const Req& q : reqs) EXPECT_EQ(Do(q.method, q.target).status, q.status) << q.method << " " << q.target;
  // A scrape cannot contain itself, so the first one is made only to be counted and the second
  // shows it.
  Scrape();
  const Exposition e = Scrape();
  auto count = [&](const char* route, const char* code) {
    return e.Get("corvane_http_requests_total", {{"route", route}, {"code", code}});
  };
  EXPECT_EQ(count("/api/aircraft", "200"), 2);
  EXPECT_EQ(count("/api/aircraft", "405"), 1);
  EXPECT_EQ(count("/api/aircraft/{icao}", "404"), 1);
  EXPECT_EQ(count("/api/aircraft/{icao}", "400"), 1);
  EXPECT_EQ(count("unmatched", "404"), 1);
  EXPECT_EQ(count("unmatched", "200"), 1);  // the preflight, answered before routing
  EXPECT_EQ(count("unmatched", "301"), 1);
  EXPECT_EQ(count("/static/", "200"), 1);
  EXPECT_EQ(count("/data/aircraft.json", "200"), 1);
  EXPECT_EQ(count("/metrics", "200"), 1);  // the first scrape; each counts once answered
  EXPECT_EQ(Do("POST", "/metrics").status, 405);
}

// Checks the writer's exact bytes, since a parser that mirrored a writer's mistake would hide it.
TEST(PromWriterTest, EscapesLabelValuesAndHelpAndWritesNumbers) {
  std::string out;
  PromWriter w(out);
  w.Family("x_total", "counter", "Back\\slash and\nline.");
  // The label holds a backslash followed by the letter n and then a real line feed, which must
  // come out differently, as two backslashes and n, and as one backslash and n. The value is the
  // largest uint64_t; passed through a double it would round up to 18446744073709551616.
  w.Sample("x_total", {{"a", "q\"b\\n\nc"}}, uint64_t{18446744073709551615u});
  // An empty label value is still written, as b="".
  w.Sample("x_total", {{"a", "1"}, {"b", ""}}, 0.25);
  w.Sample("y", std::numeric_limits<double>::infinity());
  EXPECT_EQ(out,
            "# HELP x_total Back\\\\slash and\\nline.\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"q\\\"b\\\\n\\nc\"} 18446744073709551615\n"
            "x_total{a=\"1\",b=\"\"} 0.25\n"
            "y +Inf\n");
}

}  // namespace
}  // namespace corvane::server
