// The lean stream of /ws (subprotocol corvane.lean.v1) and the push's rule of
// no work without a reader: a Server on 127.0.0.1 and Beast clients.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assets/static.h"
#include "internal/common/bounded_queue.h"
#include "internal/merger/lean.h"
#include "internal/merger/merger.h"
#include "internal/server/json_response.h"
#include "internal/server/server.h"
#include "tests/support/ws_test_client.h"
#include "internal/server/ws_frames.h"
#include "internal/server/ws_session.h"
#include "tests/support/raw_http.h"

namespace corvane::server {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::WsTestClient;
namespace rawhttp = corvane::testing::rawhttp;

modes::Aircraft Plane(uint32_t icao, double lat, double lon) {
  modes::Aircraft a;
  a.ICAO24 = icao;
  a.Callsign = "LEAN" + std::to_string(icao % 1000);
  a.Latitude = lat;
  a.Longitude = lon;
  a.Altitude = 35000;
  return a;
}

merger::SourceConfig Receiver() {
  merger::SourceConfig s;
  s.ID = "rx1";
  s.Name = "Receiver";
  s.Latitude = 51.5;
  s.Longitude = -0.1;
  return s;
}

class LeanServer {
 public:
  LeanServer() : merger_(merger::NewMerger()) { merger_->AddSource(Receiver()); }
  ~LeanServer() {
    if (server_) {
      server_->Stop();
      task_.get();
    }
  }
  merger::Merger& merger() { return *merger_; }
  Server& server() { return *server_; }
  WebSocketMetrics& ws() { return server_->metrics().websocket; }
  uint16_t Start() {
    server_ = NewServer(0, *merger_, assets::Static, {51.5, -0.1, "Test"});
    task_ = std::async(std::launch::async, [this] { return server_->Start(); });
    port_ = server_->WaitListening(std::chrono::seconds(10));
    return port_;
  }
  uint16_t port() const { return port_; }

  // Bounded wait for a condition that the push's ticks bring about.
  template <typename Done>
  bool WaitFor(Done done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  // Waits until `n` more push ticks have passed.
  bool WaitTicks(uint64_t n) {
    const uint64_t until = ws().ticks.load() + n;
    return WaitFor([&] { return ws().ticks.load() >= until; });
  }

 private:
  std::unique_ptr<merger::Merger> merger_;
  std::unique_ptr<Server> server_;
  std::future<common::Error> task_;
  uint16_t port_ = 0;
};

// A page's picture kept from the lean stream, as the protocol says.
struct LeanPicture {
  json aircraft = json::object();
  json sources, stats;
  uint64_t seq = 0;
  int initials = 0;
  int gaps = 0;

  void Apply(const std::string& text) {
    const json m = json::parse(text);
    const json& d = m["data"];
    const uint64_t s = m["seq"];
    if (m["type"] == "initial_data") {
      aircraft = d["aircraft"];
      sources = d["sources"];
      stats = d["stats"];
      seq = s;
      ++initials;
      return;
    }
    if (s != seq + 1) ++gaps;
    seq = s;
    for (const auto& key : d["removed"]) aircraft.erase(key.get<std::string>());
    for (const auto& [key, change] : d["aircraft"].items()) {
      if (!aircraft.contains(key)) {
        aircraft[key] = change;
        continue;
      }
      for (const auto& [member, value] : change.items()) {
        if (member == "trail") {
          for (const auto& p : value) aircraft[key]["trail"].push_back(p);
        } else {
          aircraft[key][member] = value;
        }
      }
    }
    const int64_t cutoff = (m["timestamp"].get<int64_t>() - merger::kTrailSeconds) * 1000;
    for (auto& [key, plane] : aircraft.items()) {
      json kept = json::array();
      for (const auto& p : plane["trail"]) {
        if (p[0].get<int64_t>() >= cutoff) kept.push_back(p);
      }
      while (kept.size() > merger::kTrailLimit) kept.erase(kept.begin());
      plane["trail"] = kept;
    }
    if (d.contains("sources")) sources = d["sources"];
    if (d.contains("stats")) stats = d["stats"];
  }
};

const WsTestClient::Headers kLean = {{"Sec-WebSocket-Protocol", std::string(kLeanProtocol)}};

// Follows one lean client on a thread of its own, noting a digest of the
// picture it holds after each message, by seq.
class LeanFollower {
 public:
  LeanFollower(WsTestClient& client, LeanPicture start)
      : client_(client), picture_(std::move(start)), thread_([this](std::stop_token stop) { Run(stop); }) {}
  ~LeanFollower() { Stop(); }

  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  // Read only after Stop.
  const LeanPicture& picture() const { return picture_; }
  std::string error() const {
    std::lock_guard lock(mu_);
    return error_;
  }
  std::optional<size_t> PictureAt(uint64_t seq) const {
    std::lock_guard lock(mu_);
    const auto it = digests_.find(seq);
    if (it == digests_.end()) return std::nullopt;
    return it->second;
  }
  // The first seq both hold a picture of, counting for `a` only what came
  // after more than `a_initials` initial pictures.
  static std::optional<uint64_t> FirstCommonSeq(const LeanFollower& a, const LeanFollower& b, int a_initials) {
    std::scoped_lock lock(a.mu_, b.mu_);
    for (const auto& [seq, initials] : a.initials_at_) {
      if (initials > a_initials && b.digests_.contains(seq)) return seq;
    }
    return std::nullopt;
  }

 private:
  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const std::optional<std::string> msg = client_.Next();
      if (!msg) {
        std::lock_guard lock(mu_);
        error_ = client_.error().message();
        if (error_.empty()) error_ = "no message within the wait";
        return;
      }
      picture_.Apply(*msg);
      const size_t digest = std::hash<std::string>{}(picture_.aircraft.dump() + picture_.sources.dump());
      std::lock_guard lock(mu_);
      digests_[picture_.seq] = digest;
      initials_at_[picture_.seq] = picture_.initials;
    }
  }

  WsTestClient& client_;
  LeanPicture picture_;
  mutable std::mutex mu_;
  std::map<uint64_t, size_t> digests_;
  std::map<uint64_t, int> initials_at_;
  std::string error_;
  std::jthread thread_;
};

TEST(LeanStreamTest, NegotiationTable) {
  LeanServer ls;
  ls.merger().UpdateAircraft("rx1", Plane(0x4CA2D6, 53.4, -6.2), -10, common::Time::Now());
  ASSERT_NE(ls.Start(), 0);
  struct Case {
    const char* name;
    std::optional<std::string> offered;
    bool lean;
  };
  const std::vector<Case> cases = {
      {"nothing offered", std::nullopt, false},
      {"lean offered", "corvane.lean.v1", true},
      {"only unknown ones", "chat, superchat", false},
      {"lean among others", "chat,corvane.lean.v1 , superchat", true},
      {"a near miss", "corvane.lean.v2, Corvane.Lean.V1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestClient client;
    WsTestClient::Headers headers;
    if (c.offered) headers.emplace_back("Sec-WebSocket-Protocol", *c.offered);
    ASSERT_TRUE(client.Connect(ls.port(), headers)) << client.error().message();
    ASSERT_EQ(client.response().result_int(), 101);
    const auto protocol = client.response().find(boost::beast::http::field::sec_websocket_protocol);
    if (c.lean) {
      ASSERT_NE(protocol, client.response().end());
      EXPECT_EQ(protocol->value(), "corvane.lean.v1");
    } else {
      EXPECT_EQ(protocol, client.response().end());
    }
    const std::optional<std::string> first = client.Next();
    ASSERT_TRUE(first);
    const json j = json::parse(*first);
    EXPECT_EQ(j["type"], "initial_data");
    const json& plane = j["data"]["aircraft"]["4CA2D6"];
    if (c.lean) {
      EXPECT_THAT(*first, ::testing::StartsWith(R"({"type":"initial_data","seq":)"));
      EXPECT_TRUE(plane.contains("trail"));
      EXPECT_FALSE(plane.contains("position_history"));
    } else {
      // The full form, as before.
      EXPECT_THAT(*first, ::testing::StartsWith(R"({"type":"initial_data","timestamp":)"));
      EXPECT_FALSE(j.contains("seq"));
      EXPECT_TRUE(plane.contains("position_history"));
      EXPECT_FALSE(plane.contains("trail"));
    }
  }
}

TEST(LeanStreamTest, UpdatesKeepThePictureOfAFreshClient) {
  LeanServer ls;
  merger::Merger& m = ls.merger();
  for (uint32_t n = 0; n < 20; ++n)
    m.UpdateAircraft("rx1", Plane(0x400000 + n, 51 + n * 0.01, -1), -10, common::Time::Now());
  ASSERT_NE(ls.Start(), 0);
  WsTestClient client;
  ASSERT_TRUE(client.Connect(ls.port(), kLean));
  LeanPicture picture;
  std::optional<std::string> msg = client.Next();
  ASSERT_TRUE(msg);
  picture.Apply(*msg);
  ASSERT_EQ(picture.initials, 1);
  EXPECT_EQ(picture.aircraft.size(), 20u);
  // Changes while the client follows: moves, a new aircraft, one without a position.
  std::atomic<bool> done{false};
  std::jthread feeder([&](std::stop_token stop) {
    for (int step = 1; !stop.stop_requested() && !done; ++step) {
      for (uint32_t n = 0; n < 20; n += 3) {
        m.UpdateAircraft("rx1", Plane(0x400000 + n, 51 + n * 0.01 + step * 1e-4, -1 + step * 1e-4), -12,
                         common::Time::Now());
      }
      if (step == 3) m.UpdateAircraft("rx1", Plane(0x4CA2D6, 53.4, -6.2), -10, common::Time::Now());
      common::SleepFor(milliseconds(150), stop);
    }
  });
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(msg = client.Next());
    picture.Apply(*msg);
  }
  done = true;
  feeder.join();
  EXPECT_EQ(picture.gaps, 0);
  // A client joining now gets the picture of the next build whole; the
  // follower, at the same seq, holds exactly the same.
  WsTestClient fresh;
  ASSERT_TRUE(fresh.Connect(ls.port(), kLean));
  ASSERT_TRUE(msg = fresh.Next());
  const json initial = json::parse(*msg);
  while (picture.seq < initial["seq"].get<uint64_t>()) {
    ASSERT_TRUE(msg = client.Next());
    picture.Apply(*msg);
  }
  ASSERT_EQ(picture.seq, initial["seq"].get<uint64_t>());
  EXPECT_EQ(picture.aircraft, initial["data"]["aircraft"]);
  EXPECT_EQ(picture.sources, initial["data"]["sources"]);
  EXPECT_EQ(picture.stats, initial["data"]["stats"]);
  EXPECT_TRUE(picture.aircraft.contains("4CA2D6"));
  EXPECT_EQ(picture.gaps, 0);
}

TEST(LeanStreamTest, NothingIsBuiltWithoutAReader) {
  LeanServer ls;
  ls.merger().UpdateAircraft("rx1", Plane(0x4CA2D6, 53.4, -6.2), -10, common::Time::Now());
  ASSERT_NE(ls.Start(), 0);
  ASSERT_TRUE(ls.WaitTicks(2));
  EXPECT_EQ(ls.ws().pushes.load(), 0u);
  EXPECT_EQ(ls.ws().leanBuilds.load(), 0u);
  const std::optional<rawhttp::Response> metrics = rawhttp::Get(ls.port(), "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_THAT(metrics->body, ::testing::HasSubstr("corvane_push_builds_total{form=\"full\"} 0\n"));
  EXPECT_THAT(metrics->body, ::testing::HasSubstr("corvane_push_builds_total{form=\"lean\"} 0\n"));

  // A lean reader: lean builds only.
  {
    WsTestClient lean;
    ASSERT_TRUE(lean.Connect(ls.port(), kLean));
    ASSERT_TRUE(lean.Next());
    ASSERT_TRUE(lean.Next());
    EXPECT_GE(ls.ws().leanBuilds.load(), 2u);
    EXPECT_EQ(ls.ws().pushes.load(), 0u);
    lean.Close();
  }
  ASSERT_TRUE(ls.WaitFor([&] { return ls.server().WebSocketClients() == 0; }));
  ASSERT_TRUE(ls.WaitTicks(1));  // a build under way when it left may finish
  const uint64_t lean_builds = ls.ws().leanBuilds.load();
  ASSERT_TRUE(ls.WaitTicks(2));
  EXPECT_EQ(ls.ws().leanBuilds.load(), lean_builds);

  // A full reader: full builds only.
  {
    WsTestClient full;
    ASSERT_TRUE(full.Connect(ls.port()));
    ASSERT_TRUE(full.Next());
    ASSERT_TRUE(full.Next());
    EXPECT_GE(ls.ws().pushes.load(), 1u);
    EXPECT_EQ(ls.ws().leanBuilds.load(), lean_builds);
    full.Close();
  }
  ASSERT_TRUE(ls.WaitFor([&] { return ls.server().WebSocketClients() == 0; }));
  ASSERT_TRUE(ls.WaitTicks(1));
  const uint64_t full_builds = ls.ws().pushes.load();
  ASSERT_TRUE(ls.WaitTicks(2));
  EXPECT_EQ(ls.ws().pushes.load(), full_builds);
}

// A lean client that stops reading is not dropped for it: its backlog is
// thrown away and it gets a fresh picture, and what it shows from the stream
// is, at every seq, what a fresh client shows.
TEST(LeanStreamTest, SlowLeanClientGetsAFreshPicture) {
  LeanServer ls;
  merger::Merger& m = ls.merger();
  // Thousands of aircraft that all move: every update is a megabyte or more,
  // so a slow client's TCP buffers are full after a few seconds.
  constexpr uint32_t kPlanes = 3000;
  auto feed = [&](int step) {
    for (uint32_t n = 0; n < kPlanes; ++n) {
      m.UpdateAircraft("rx1", Plane(0x400000 + n, 45 + n * 1e-3 + step * 1e-5, 1 + step * 1e-5), -10 - step % 7,
                       common::Time::Now());
    }
  };
  feed(0);
  ASSERT_NE(ls.Start(), 0);
  std::jthread feeder([&](std::stop_token stop) {
    for (int step = 1; !stop.stop_requested(); ++step) {
      feed(step);
      common::SleepFor(milliseconds(200), stop);
    }
  });
  WsTestClient slow;
  ASSERT_TRUE(slow.Connect(ls.port(), kLean, "", /*receive_buffer=*/4096));
  // It reads one message for every two the server builds, so it falls
  // further behind each second but never stalls a write for long; what it
  // shows is always a picture of the stream, never a wrong one.
  LeanPicture picture;
  std::optional<std::string> msg;
  for (int i = 0; i < 60 && ls.ws().leanResyncs.load() == 0; ++i) {
    const uint64_t due = ls.ws().leanBuilds.load() + 2;
    ASSERT_TRUE(ls.WaitFor([&] { return ls.ws().leanBuilds.load() >= due; }));
    ASSERT_TRUE(msg = slow.Next()) << slow.error().message();
    picture.Apply(*msg);
  }
  ASSERT_GE(ls.ws().leanResyncs.load(), 1u) << "the slow client never fell behind";
  EXPECT_EQ(ls.ws().droppedSlow.load(), 0u);
  feeder.request_stop();
  feeder.join();
  const int initials = picture.initials;
  // From now on both the recovered client and a fresh one read at full speed,
  // each on its own thread (a client left unread while the other is followed
  // would stall the server's writes to it). Each notes the picture it holds at
  // every seq; where their seqs meet, the pictures must be the same.
  LeanFollower recovered(slow, std::move(picture));
  WsTestClient fresh;
  ASSERT_TRUE(fresh.Connect(ls.port(), kLean));
  LeanFollower follower(fresh, LeanPicture{});
  std::optional<uint64_t> met;
  ASSERT_TRUE(ls.WaitFor([&] { return (met = LeanFollower::FirstCommonSeq(recovered, follower, initials)); }))
      << "the two clients never held a picture of the same seq";
  EXPECT_EQ(ls.server().WebSocketClients(), 2u);
  recovered.Stop();
  follower.Stop();
  EXPECT_EQ(recovered.PictureAt(*met), follower.PictureAt(*met)) << "seq " << *met;
  // What was written before the overflow, then a fresh initial_data instead
  // of the backlog, and gap-free updates from it.
  EXPECT_GT(recovered.picture().initials, initials);
  EXPECT_EQ(recovered.picture().gaps, 0);
  EXPECT_EQ(follower.picture().gaps, 0);
  EXPECT_EQ(recovered.error(), "");
  EXPECT_EQ(follower.error(), "");
  EXPECT_EQ(ls.ws().droppedSlow.load(), 0u);
}

TEST(LeanStreamTest, PingsClosesAndTheReadLimit) {
  LeanServer ls;
  ASSERT_NE(ls.Start(), 0);
  WsTestClient c, big, other;
  ASSERT_TRUE(c.Connect(ls.port(), kLean));
  ASSERT_TRUE(big.Connect(ls.port(), kLean));
  ASSERT_TRUE(other.Connect(ls.port(), kLean));
  for (WsTestClient* x : {&c, &big, &other}) ASSERT_TRUE(x->Next());  // initial_data
  ASSERT_TRUE(c.Write("hello"));
  EXPECT_TRUE(c.Ping());
  EXPECT_TRUE(c.Ping());
  std::optional<std::string> m = c.Next();
  ASSERT_TRUE(m);
  EXPECT_THAT(*m, ::testing::StartsWith(R"({"type":"aircraft_update","seq":)"));
  EXPECT_TRUE(c.Close()) << c.error().message();
  ASSERT_TRUE(ls.WaitFor([&] { return ls.server().WebSocketClients() == 2; }));

  ASSERT_TRUE(big.Write(std::string(64 * 1024, 'x')));  // at the limit: fine
  EXPECT_TRUE(big.Ping());
  big.Write(std::string(1024 * 1024, 'x'));
  EXPECT_TRUE(big.WaitEnd());
  if (big.error() == boost::beast::websocket::error::closed) {
    EXPECT_EQ(big.close_reason().code, boost::beast::websocket::close_code::too_big);
  }
  ASSERT_TRUE(ls.WaitFor([&] { return ls.server().WebSocketClients() == 1; }));
  ASSERT_TRUE(m = other.Next());
  EXPECT_THAT(*m, ::testing::StartsWith(R"({"type":"aircraft_update","seq":)"));
}

// Compression is agreed on the lean stream only; a compressed client reads
// exactly the texts a plain one reads.
// A big picture's messages are deflated in pieces: they read the same.
class LeanDeflateTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LeanDeflateTest, OnTheLeanStreamOnly) {
  LeanServer ls;
  for (uint32_t n = 0; n < GetParam(); ++n)
    ls.merger().UpdateAircraft("rx1", Plane(0x400000 + n, 51 + n * 1e-3, -1), -10, common::Time::Now());
  ASSERT_NE(ls.Start(), 0);
  WsTestClient full, plain, packed;
  full.OfferDeflate();
  packed.OfferDeflate();
  ASSERT_TRUE(full.Connect(ls.port()));
  ASSERT_TRUE(plain.Connect(ls.port(), kLean));
  ASSERT_TRUE(packed.Connect(ls.port(), kLean));
  const auto extension = [](const WsTestClient& c) {
    const auto it = c.response().find(boost::beast::http::field::sec_websocket_extensions);
    return it == c.response().end() ? std::string() : std::string(it->value());
  };
  EXPECT_EQ(extension(full), "");
  EXPECT_EQ(extension(plain), "");
  EXPECT_EQ(extension(packed), "permessage-deflate; server_no_context_takeover; client_no_context_takeover");
  std::optional<std::string> a = plain.Next(), b = packed.Next();
  ASSERT_TRUE(a && b);
  // They may have joined at different builds: follow both to a common seq.
  auto seq = [](const std::string& text) { return json::parse(text)["seq"].get<uint64_t>(); };
  for (int i = 0; i < 5 && seq(*a) != seq(*b); ++i) {
    if (seq(*a) < seq(*b)) {
      ASSERT_TRUE(a = plain.Next());
    } else {
      ASSERT_TRUE(b = packed.Next());
    }
  }
  if (json::parse(*a)["type"] == json::parse(*b)["type"]) {
    EXPECT_EQ(*a, *b);
  }
  ASSERT_TRUE(a = plain.Next());
  ASSERT_TRUE(b = packed.Next());
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(packed.Ping());
  ASSERT_TRUE(full.Next());
}

INSTANTIATE_TEST_SUITE_P(Pictures, LeanDeflateTest, ::testing::Values(50u, 3000u),
                         [](const auto& info) { return std::to_string(info.param) + "Aircraft"; });

TEST(LeanStreamTest, DeflateOffers) {
  struct Case {
    std::vector<std::string_view> offered;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"permessage-deflate; client_max_window_bits"}, true},  // what browsers send
      {{"permessage-deflate"}, true},
      {{"x-webkit-deflate-frame", "permessage-deflate; server_no_context_takeover"}, true},
      {{"permessage-deflate; server_max_window_bits=10"}, false},
      {{"permessage-deflate; server_max_window_bits=10, permessage-deflate"}, true},
      {{"permessage-deflate; client_max_window_bits=16"}, false},
      {{"permessage-deflate; client_no_context_takeover; client_no_context_takeover"}, false},
      {{"permessage-deflate; unknown_param"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered.empty() ? "" : std::string(c.offered.back()));
    EXPECT_EQ(acceptDeflate(c.offered).has_value(), c.accepted);
  }
}

TEST(SharedBodyTest, PollersOfOneSecondShareOneBuild) {
  LeanServer ls;
  ls.merger().UpdateAircraft("rx1", Plane(0x4CA2D6, 53.4, -6.2), -10, common::Time::Now());
  ASSERT_NE(ls.Start(), 0);
  auto builds = [&](std::string_view name) -> uint64_t {
    const std::optional<rawhttp::Response> r = rawhttp::Get(ls.port(), "/metrics");
    if (!r) return 0;
    const std::string line = "corvane_body_builds_total{body=\"" + std::string(name) + "\"} ";
    const size_t at = r->body.find(line);
    return at == std::string::npos ? 0 : std::stoull(r->body.substr(at + line.size()));
  };
  for (const char* path : {"/api/aircraft", "/api/debug/aircraft"}) {
    SCOPED_TRACE(path);
    const std::string name = std::string(path) == "/api/aircraft" ? "aircraft" : "debug_aircraft";
    const uint64_t before = builds(name);
    const int64_t first = unixNow();
    std::vector<std::string> bodies;
    for (int i = 0; i < 20; ++i) {
      const std::optional<rawhttp::Response> r = rawhttp::Get(ls.port(), path);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200);
      ASSERT_EQ(r->Header("Content-Type"), "application/json");
      bodies.push_back(r->body);
    }
    const int64_t last = unixNow();
    const uint64_t made = builds(name) - before;
    EXPECT_GE(made, 1u);
    EXPECT_LE(made, static_cast<uint64_t>(last - first + 1));
    // Answers of the same second are the same text.
    for (const std::string& b : bodies) {
      const json j = json::parse(b);
      EXPECT_EQ(b.back(), '\n');
      for (const std::string& other : bodies) {
        if (json::parse(other)["timestamp"] == j["timestamp"]) {
          EXPECT_EQ(other, b);
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane::server
