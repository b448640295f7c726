// The push at /ws end to end: a Server on 127.0.0.1 and Beast clients.
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assets/static.h"
#include "internal/common/json_writer.h"
#include "internal/merger/merger.h"
#include "internal/server/server.h"
#include "tests/support/ws_test_client.h"
#include "internal/server/ws_message.h"
#include "tests/support/raw_http.h"

namespace corvane::server {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::WsTestClient;

// Drives the full-form push over real WebSocket connections and checks the message writer on its
// own. A live test fills a merger, starts a PushServer on a free port, connects clients and reads
// initial_data followed by aircraft_update messages. CountingClock turns clock readings into
// snapshot numbers: planes heard at T0 carry an age that SnapshotNumber reads back out of the
// message text, so tests can tell whether two clients got the same snapshot and whether one was
// skipped. The merger has to be filled with T0 stamps for those numbers to mean anything. Refused
// handshakes go through a raw HTTP client instead, because their status, headers and log line are
// what is checked.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// Every reading is one millisecond after the one before, starting at T0, so
// the age of an aircraft heard at T0 tells how many snapshots came before.
class CountingClock final : public common::Clock {
 public:
  // Counts before it returns, so the first reading is T0 plus 1 ms and no two readings are equal.
  // The lock lets the server's threads and the test share one clock; the members are mutable
  // because Now is const.
  common::Time Now() const override {
    std::lock_guard lock(mu_);
    ++calls_;
    return T0().Add(milliseconds(calls_));
  }
  int64_t calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Fixed wall and steady times, so both move together when Now adds its milliseconds. Calling T0
  // does not count as a reading, which lets Fill stamp aircraft without shifting the snapshot
  // numbers.
  static common::Time T0() {
    common::Time t;
    t.wall = common::WallClock::time_point(std::chrono::seconds(1714564800));
    t.steady = common::SteadyClock::time_point(std::chrono::hours(1000));
    return t;
  }

 private:
  mutable std::mutex mu_;
  mutable int64_t calls_ = 0;
};

// The snapshot a message was built from: its first aircraft's age in
// milliseconds (see CountingClock).
// Clock readings one push takes: the aircraft snapshot's and the statistics'.
constexpr int64_t kReadsPerPush = 2;

// Takes the first "age" in the text, so it suits messages whose first aircraft was heard at T0.
// The 6 skips the characters of "age": with its quotes and colon. An age of 0.007 seconds gives 7;
// rounding is needed because the product in floating point may fall just beside the whole number.
// Returns -1 when the message holds no aircraft.
int64_t SnapshotNumber(const std::string& message) {
  const size_t at = message.find("\"age\":");
  if (at == std::string::npos) return -1;
  return std::llround(std::strtod(message.c_str() + at + 6, nullptr) * 1000);
}

// The callsign comes from the decimal value of the address: 0x4CA2D6 is 5022422, which gives
// TEST422. Addresses that are equal modulo 1000 share a callsign, so tests tell aircraft apart by
// address.
modes::Aircraft Plane(uint32_t icao, double lat, double lon) {
  modes::Aircraft a;
  a.ICAO24 = icao;
  a.Callsign = "TEST" + std::to_string(icao % 1000);
  a.Latitude = lat;
  a.Longitude = lon;
  a.Altitude = 35000;
  a.GroundSpeed = 450;
  a.Track = 90;
  return a;
}

// The id is moved into s.ID first, so the name has to be built from s.ID; id itself may be empty
// by then.
merger::SourceConfig Receiver(std::string id) {
  merger::SourceConfig s;
  s.ID = std::move(id);
  s.Name = "Receiver " + s.ID;
  s.Host = "127.0.0.1";
  s.Port = 30005;
  s.Latitude = 51.5;
  s.Longitude = -0.1;
  return s;
}

// `planes` positioned aircraft heard `points` times each, all at T0.
void Fill(merger::Merger& m, int planes, int points) {
  m.AddSource(Receiver("rx1"));
  // Points are the outer loop, so every aircraft gets its first position before one gets its
  // second. Each pass shifts latitude and longitude by 0.0001 degrees, so the repeated reports of
  // one aircraft differ in position.
  for (int p = 0; p < points; ++p) {
    for (int n = 0; n < planes; ++n) {
      m.UpdateAircraft("rx1", Plane(0x400000 + n, 51 + n * 0.01 + p * 1e-4, -1 + p * 1e-4), -20, CountingClock::T0());
    }
  }
}

// Owns a merger and a server running on a thread of its own. Start is called once, after which
// server() and port() may be used; before it server_ is null. Stop ends the run but keeps the
// server object, so its counters can still be read afterwards.
class PushServer {
 public:
  explicit PushServer(const common::Clock& clock = common::Clock::Real()) : merger_(merger::NewMerger(clock)) {}
  // Stopping here, before the members go, ends the server's run while everything it uses still
  // exists.
  ~PushServer() { Stop(); }

  merger::Merger& merger() { return *merger_; }

  // Port 0 lets the system choose a free port, so tests do not collide. The server's Start blocks
  // its async thread until Stop, while WaitListening gives it up to 10 seconds to listen. Tests
  // treat a returned 0 as failure.
  uint16_t Start() {
    server_ = NewServer(0, *merger_, assets::Static, {51.5, -0.1, "Test"});
    task_ = std::async(std::launch::async, [this] { return server_->Start(); });
    port_ = server_->WaitListening(std::chrono::seconds(10));
    return port_;
  }
  void Stop() {
    // Makes Stop harmless before Start and on a second call. The second call does happen, when a
    // test stops the server itself and the destructor follows; task_.get() may be used only once
    // on a future.
    if (!server_ || stopped_) return;
    stopped_ = true;
    // The order matters: get() waits for the server's Start to return, which would block for good
    // if Stop had not been called first.
    server_->Stop();
    task_.get();
  }
  Server& server() { return *server_; }
  uint16_t port() const { return port_; }

  // Bounded wait for the number of open push connections.
  bool WaitClients(size_t n) {
    // Up to 2000 checks with 10 ms between them, so about 20 seconds before giving up. Connections
    // come and go on the server's threads, so a single immediate look at the count could be too
    // early.
    for (int i = 0; i < 2000; ++i) {
      if (server_->WebSocketClients() == n) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

 private:
  // Declared before server_, hence destroyed after it: the server was built on a reference to this
  // merger.
  std::unique_ptr<merger::Merger> merger_;
  std::unique_ptr<Server> server_;
  std::future<common::Error> task_;
  uint16_t port_ = 0;
  bool stopped_ = false;
};

// Bad JSON yields a discarded value instead of an exception, so callers check is_discarded() and
// fail with an ordinary assertion.
json Parse(const std::string& text) { return json::parse(text, nullptr, /*allow_exceptions=*/false); }

// Tests the writer without a server. The empty message is written before any aircraft is added,
// then four aircraft show the position filter, and last a value that JSON cannot hold shows how
// failure is reported.
TEST(WebSocketMessageTest, EnvelopeKeysFilterAndEmptyForms) {
  merger::AircraftMap aircraft;
  auto add = [&](uint32_t icao, double lat, double lon) {
    merger::AircraftState s;
    s.Aircraft = Plane(icao, lat, lon);
    aircraft.emplace(icao, s);
  };
  const std::vector<merger::Source> no_sources;
  const merger::Statistics stats;
  std::string empty;
  {
    common::JsonWriter w(empty);
    WriteJSON(w, WebSocketMessage{kAircraftUpdate, 1714564800, AircraftUpdate{aircraft, no_sources, stats}});
  }
  EXPECT_THAT(empty,
              ::testing::StartsWith(
                  R"({"type":"aircraft_update","timestamp":1714564800,"data":{"aircraft":{},"sources":[],"stats":{)"));

  add(0xABCDEF, 51.0, -0.5);
  add(0x00A001, 52.0, 0.25);
  add(0x00A002, 0.0, 0.25);  // on the equator
  add(0x00A003, 52.0, 0.0);  // on the prime meridian
  std::string text;
  {
    common::JsonWriter w(text);
    WriteJSON(w, WebSocketMessage{kInitialData, 7, AircraftUpdate{aircraft, no_sources, stats}});
    ASSERT_TRUE(w.ok());
  }
  // ordered_json keeps the keys in the order of the text, whereas the plain json type would sort
  // them and hide a wrong order.
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys, plane_keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  for (auto it = j["data"]["aircraft"].begin(); it != j["data"]["aircraft"].end(); ++it) plane_keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "timestamp", "data"}));
  // ABCDEF was added first yet comes second, so the output is sorted by address. 0x00A001 appears
  // as 00A001: six upper-case digits with leading zeros. The two aircraft with a zero coordinate
  // are left out.
  EXPECT_EQ(plane_keys, (std::vector<std::string>{"00A001", "ABCDEF"}));
  EXPECT_EQ(j["type"], "initial_data");

  // JSON has no NaN, so the writer has to report failure through ok(); the caller must check it
  // before using the text.
  aircraft.at(0xABCDEF).Distance = std::numeric_limits<double>::quiet_NaN();
  std::string bad;
  common::JsonWriter w(bad);
  WriteJSON(w, WebSocketMessage{kAircraftUpdate, 7, AircraftUpdate{aircraft, no_sources, stats}});
  EXPECT_FALSE(w.ok());
}

TEST(WebSocketTest, InitialDataAtOnceThenUpdatesEverySecond) {
  PushServer ps;
  merger::Merger& m = ps.merger();
  m.AddSource(Receiver("rx1"));
  const common::Time now = common::Time::Now();
  m.UpdateAircraft("rx1", Plane(0x4CA2D6, 53.4, -6.2), -10, now);
  m.UpdateAircraft("rx1", Plane(0x00A002, 0.0, 12.5), -10, now);  // latitude 0
  m.UpdateAircraft("rx1", Plane(0x00A003, 48.1, 0.0), -10, now);  // longitude 0
  // Latitude and Longitude are left at their defaults here; only an altitude is known for this
  // aircraft.
  modes::Aircraft no_position;
  no_position.ICAO24 = 0x00A004;
  no_position.Altitude = 12000;
  m.UpdateAircraft("rx1", no_position, -10, now);
  ASSERT_NE(ps.Start(), 0);

  WsTestClient c;
  ASSERT_TRUE(c.Connect(ps.port())) << c.error().message();
  EXPECT_EQ(c.response().result_int(), 101);
  std::optional<std::string> first = c.Next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(c.last_was_text());
  ASSERT_FALSE(first->empty());
  // The two forms end differently: the initial message has a trailing newline, while the updates
  // read below end right at the closing brace.
  EXPECT_EQ(first->back(), '\n');
  const json initial = Parse(*first);
  ASSERT_FALSE(initial.is_discarded());
  EXPECT_EQ(initial["type"], "initial_data");
  EXPECT_TRUE(initial["timestamp"].is_number_integer());
  EXPECT_EQ(initial["data"]["aircraft"].size(), 1u);
  EXPECT_TRUE(initial["data"]["aircraft"].contains("4CA2D6"));
  EXPECT_EQ(initial["data"]["sources"].size(), 1u);
  // Statistics count all four aircraft, although the position filter lets only one into the
  // aircraft object.
  EXPECT_EQ(initial["data"]["stats"]["total_aircraft"], 4);

  int64_t last = initial["timestamp"];
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> next = c.Next();
    ASSERT_TRUE(next) << c.error().message();
    EXPECT_TRUE(c.last_was_text());
    ASSERT_FALSE(next->empty());
    EXPECT_EQ(next->back(), '}');
    const json update = Parse(*next);
    ASSERT_FALSE(update.is_discarded());
    EXPECT_EQ(update["type"], "aircraft_update");
    ASSERT_TRUE(update["timestamp"].is_number_integer());
    // Timestamps may repeat but must not go back, hence greater or equal.
    EXPECT_GE(update["timestamp"].get<int64_t>(), last);
    last = update["timestamp"];
    EXPECT_EQ(update["data"]["aircraft"].size(), 1u);
    EXPECT_TRUE(update["data"]["aircraft"].contains("4CA2D6"));
    EXPECT_FALSE(update["data"]["aircraft"].contains("00A002"));
    EXPECT_FALSE(update["data"]["aircraft"].contains("00A003"));
  }
}

// No source or aircraft is added, so both message types must still carry {} and [] rather than
// null or a missing key. The loop relies on the order of arrival: initial_data first, then an
// update.
TEST(WebSocketTest, EmptyPictureHasEmptyObjectAndArray) {
  PushServer ps;
  ASSERT_NE(ps.Start(), 0);
  WsTestClient c;
  ASSERT_TRUE(c.Connect(ps.port()));
  for (const char* type : {"initial_data", "aircraft_update"}) {
    std::optional<std::string> m = c.Next();
    ASSERT_TRUE(m);
    EXPECT_THAT(*m, ::testing::HasSubstr(std::string(R"({"type":")") + type + "\""));
    EXPECT_THAT(*m, ::testing::HasSubstr(R"("data":{"aircraft":{},"sources":[],"stats":{)"));
  }
}

// Handshakes that are accepted, by the Beast client.
TEST(WebSocketTest, OriginRuleAccepts) {
  PushServer ps;
  ASSERT_NE(ps.Start(), 0);
  const std::string port = std::to_string(ps.port());
  struct Case {
    const char* name;
    WsTestClient::Headers headers;
    std::string host;
  };
  // The third case sends a Host of localhost with the port and an Origin spelled LocalHost, so
  // host names must compare without regard to case while the port matches.
  const std::vector<Case> cases = {
      {"no origin", {}, ""},
      {"same host", {{"Origin", "http://127.0.0.1:" + port}}, ""},
      {"same host, other case", {{"Origin", "http://LocalHost:" + port}}, "localhost:" + port},
  };
  for (const Case& c : cases) {
    WsTestClient client;
    ASSERT_TRUE(client.Connect(ps.port(), c.headers, c.host)) << c.name << ": " << client.error().message();
    EXPECT_EQ(client.response().result_int(), 101) << c.name;
    EXPECT_FALSE(client.response().count("Access-Control-Allow-Origin")) << c.name;
    std::optional<std::string> m = client.Next();
    ASSERT_TRUE(m) << c.name;
    EXPECT_THAT(*m, ::testing::StartsWith(R"({"type":"initial_data")")) << c.name;
  }
}

// Handshakes that are refused, as raw HTTP.
TEST(WebSocketTest, RefusedHandshakesGetTheirStatus) {
  PushServer ps;
  ASSERT_NE(ps.Start(), 0);
  const std::string key = "Sec-WebSocket-Key: " + std::string(kKey);
  const std::vector<std::string> upgrade = {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                                            key};
  // Works on a copy of the valid upgrade headers, so each case adds its own fault without changing
  // the others.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> h = upgrade;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"foreign origin", "GET", with({"Origin: http://evil.example"}), 403},
      // The raw client's Host header is "127.0.0.1".
      {"origin with a port", "GET", with({"Origin: http://127.0.0.1:" + std::to_string(ps.port())}), 403},
      {"origin of another host", "GET", with({"Origin: http://127.0.0.2"}), 403},
      {"post", "POST", with({}), 405},
      {"plain get", "GET", {}, 400},
      {"no key", "GET", {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13"}, 400},
      {"version 8", "GET", {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 8", key}, 400},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // Standard error is captured just around this request. The log check below therefore needs the
    // server to have logged the refusal by the time the response has been read.
    std::optional<corvane::testing::rawhttp::Response> res =
        corvane::testing::rawhttp::Request(ps.port(), c.method, "/ws", c.headers);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), "*") << c.name;
    EXPECT_THAT(log, ::testing::HasSubstr("WebSocket upgrade error: websocket: ")) << c.name;
  }
  EXPECT_EQ(ps.server().WebSocketClients(), 0u);

  // A request the route cannot see is wrong (HTTP/1.0) is refused by the
  // stream after the take-over, still with 400.
  corvane::testing::rawhttp::Conn conn(ps.port());
  // Written out by hand because the HTTP version in the request line has to be 1.0.
  ASSERT_TRUE(
      conn.Send("GET /ws HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                "Sec-WebSocket-Version: 13\r\n" +
                key + "\r\n\r\n"));
  std::optional<corvane::testing::rawhttp::Response> res = conn.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(conn.WaitClosed(milliseconds(10000)));
}

TEST(WebSocketTest, ClientTextAndPingsChangeNothing) {
  PushServer ps;
  ps.merger().AddSource(Receiver("rx1"));
  ASSERT_NE(ps.Start(), 0);
  WsTestClient c;
  ASSERT_TRUE(c.Connect(ps.port()));
  ASSERT_TRUE(c.Next());  // initial_data
  ASSERT_TRUE(c.Write("hello"));
  ASSERT_TRUE(c.Write(R"({"type":"subscribe"})"));
  // An answered ping shows that the connection outlived the two texts; the updates read next show
  // that the push goes on as well.
  EXPECT_TRUE(c.Ping());
  EXPECT_TRUE(c.Ping());
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> m = c.Next();
    ASSERT_TRUE(m);
    EXPECT_THAT(*m, ::testing::StartsWith(R"({"type":"aircraft_update")"));
  }
  EXPECT_EQ(ps.server().WebSocketClients(), 1u);
}

TEST(WebSocketTest, ClientCloseIsAnsweredAndRemoves) {
  PushServer ps;
  ASSERT_NE(ps.Start(), 0);
  WsTestClient c;
  ASSERT_TRUE(c.Connect(ps.port()));
  ASSERT_TRUE(c.Next());
  ASSERT_TRUE(ps.WaitClients(1));
  EXPECT_TRUE(c.Close()) << c.error().message();
  EXPECT_TRUE(ps.WaitClients(0));
}

TEST(WebSocketTest, BrokenClientIsRemovedAndOthersGetTheSameUpdate) {
  // Declared before ps, so it is destroyed after the server and merger that read it.
  CountingClock clock;
  PushServer ps(clock);
  Fill(ps.merger(), 3, 5);
  ASSERT_NE(ps.Start(), 0);
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<WsTestClient>());
    ASSERT_TRUE(clients.back()->Connect(ps.port()));
    ASSERT_TRUE(clients.back()->Next());
  }
  ASSERT_TRUE(ps.WaitClients(3));
  // Drops the connection without the closing handshake that Close performs, so the server has to
  // notice the loss by itself.
  clients[1]->Abort();
  ASSERT_TRUE(ps.WaitClients(2));
  // Whatever was queued before the break, both survivors converge on the
  // same next snapshots, byte for byte.
  std::optional<std::string> a = clients[0]->Next(), b = clients[2]->Next();
  ASSERT_TRUE(a && b);
  while (SnapshotNumber(*a) < SnapshotNumber(*b)) ASSERT_TRUE(a = clients[0]->Next());
  while (SnapshotNumber(*b) < SnapshotNumber(*a)) ASSERT_TRUE(b = clients[2]->Next());
  // The loops above let whichever client is behind read on until both numbers agree; only then can
  // the texts be compared.
  EXPECT_EQ(*a, *b);
  std::optional<std::string> a2 = clients[0]->Next(), b2 = clients[2]->Next();
  ASSERT_TRUE(a2 && b2);
  // The follow-up messages must match too. If the common snapshot was number 7, this one must be
  // 9: one push takes two clock readings. A snapshot built separately for each client would make
  // the step larger.
  EXPECT_EQ(*a2, *b2);
  // One snapshot per update, whatever the number of clients.
  EXPECT_EQ(SnapshotNumber(*a2), SnapshotNumber(*a) + kReadsPerPush);
  EXPECT_EQ(ps.server().WebSocketClients(), 2u);
}

TEST(WebSocketTest, ClientThatNeverReadsIsDroppedWhileAnotherGetsEveryUpdate) {
  CountingClock clock;
  PushServer ps(clock);
  // Messages of a few MB: the stuck client's TCP buffers fill with the first.
  Fill(ps.merger(), 20, 500);
  ASSERT_NE(ps.Start(), 0);
  WsTestClient stuck, reader;
  // The small receive buffer makes the server's writes to this client back up early, since nothing
  // reads from it until the end of the test.
  ASSERT_TRUE(stuck.Connect(ps.port(), {}, "", /*receive_buffer=*/4096));
  ASSERT_TRUE(reader.Connect(ps.port()));
  ASSERT_TRUE(ps.WaitClients(2));
  std::optional<std::string> m = reader.Next();
  ASSERT_TRUE(m);
  ASSERT_THAT(*m, ::testing::StartsWith(R"({"type":"initial_data")"));
  std::vector<int64_t> seen;
  // The stuck client is dropped after at most kMaxQueuedMessages + 1 updates
  // or the write time-out; meanwhile and after, the reader misses nothing.
  for (int i = 0; i < 40 && (ps.server().WebSocketClients() > 1 || seen.size() < 8); ++i) {
    ASSERT_TRUE(m = reader.Next()) << reader.error().message();
    // Only updates are recorded; the initial message was read before the loop.
    seen.push_back(SnapshotNumber(*m));
  }
  // The loop runs until the stuck client is gone and at least 8 updates have been seen, but for no
  // more than 40 updates. If the client was still connected at that limit, this check fails.
  EXPECT_EQ(ps.server().WebSocketClients(), 1u);
  // Numbers such as 10, 12, 14 mean nothing was lost; a skipped update would show as a step of 4.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + kReadsPerPush) << i;
  size_t got = 0;
  EXPECT_TRUE(stuck.WaitEnd(WsTestClient::kWait, &got));
  // What still reached the stuck client before its connection ended must be less than what the
  // reader got.
  EXPECT_LT(got, seen.size());
}

TEST(WebSocketTest, OversizedClientMessageClosesOnlyThatClient) {
  PushServer ps;
  ASSERT_NE(ps.Start(), 0);
  WsTestClient big, other;
  ASSERT_TRUE(big.Connect(ps.port()));
  ASSERT_TRUE(other.Connect(ps.port()));
  ASSERT_TRUE(big.Next());
  ASSERT_TRUE(other.Next());
  ASSERT_TRUE(ps.WaitClients(2));
  ASSERT_TRUE(big.Write(std::string(64 * 1024, 'x')));  // at the limit: fine
  // The answered ping proves that the 65536-byte message was accepted and did not close the
  // connection.
  EXPECT_TRUE(big.Ping());
  // The result is ignored on purpose: the server may cut the connection while this message is
  // still being sent, so the write can succeed or fail.
  big.Write(std::string(1024 * 1024, 'x'));
  EXPECT_TRUE(big.WaitEnd());
  // The stream answers with a close (1009) and cuts the connection while the
  // rest of the message still comes in; the reset may overtake the close.
  if (big.error() == boost::beast::websocket::error::closed) {
    EXPECT_EQ(big.close_reason().code, boost::beast::websocket::close_code::too_big);
  }
  EXPECT_TRUE(ps.WaitClients(1));
  std::optional<std::string> m = other.Next();
  ASSERT_TRUE(m);
  EXPECT_THAT(*m, ::testing::StartsWith(R"({"type":"aircraft_update")"));
}

TEST(WebSocketTest, StopEndsThePushButNotTheConnections) {
  CountingClock clock;
  PushServer ps(clock);
  Fill(ps.merger(), 2, 3);
  ASSERT_NE(ps.Start(), 0);
  WsTestClient c;
  ASSERT_TRUE(c.Connect(ps.port()));
  ASSERT_TRUE(c.Next());
  std::optional<std::string> update = c.Next();
  ASSERT_TRUE(update);
  // Returns only after the server's Start has returned. The destructor's later call then does
  // nothing.
  ps.Stop();
  const int64_t snapshots = clock.calls();
  // The ping has to be answered after Stop, so the open connection is still being served.
  EXPECT_TRUE(c.Ping());
  EXPECT_EQ(ps.server().WebSocketClients(), 1u);
  // A further push would have read the clock and raised the count above the value taken right
  // after Stop.
  EXPECT_EQ(clock.calls(), snapshots);
}

}  // namespace
}  // namespace corvane::server
