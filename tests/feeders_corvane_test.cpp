// Feeders that connect in, as processes on 127.0.0.1: feedsim -connect plays
// receivers behind home routers that push their feeds to corvane.
#if defined(FEEDSIM_BIN) && defined(CORVANE_BIN)

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <map>
#include <optional>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/sim/geo.h"
#include "tests/support/eventually.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback.h"
#include "tests/support/picture.h"
#include "tests/support/process.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using sim::LatLon;

// Runs the corvane server and the feedsim simulator as real processes and joins them over loopback
// TCP, with feedsim dialling the ports on which corvane listens. The fixture picks free ports,
// starts corvane and waits until its HTTP side answers; only then can a test start feedsim, since
// the requests and the dialled ports need a running server. Results come back by two routes:
// polled JSON from the HTTP API, and the text both processes have printed so far. Teardown stops
// corvane first and then the simulators, and expects a clean exit from each.
constexpr LatLon kOrigin{51.47, -0.46};

// Lines of `text` that contain `part`, and `also` after it.
int Count(const std::string& text, const std::string& part, const std::string& also = "") {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(part);
    if (at != std::string::npos && line.find(also, at + part.size()) != std::string::npos) ++n;
  }
  return n;
}

// Keeps failure messages to the last 3000 bytes. The size test comes first because the subtraction
// is unsigned: for a 10-byte string it would wrap to a huge offset and substr would throw.
std::string Tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// corvane with feeder ports, and feedsim processes dialling in.
class Feeders : public ::testing::Test {
 protected:
  // corvane with `sources` (-sources) and the shared feeder port when `sharedPort` is set.
  void StartCorvane(const std::string& sources, uint16_t sharedPort = 0) {
    const uint16_t port = FreePort();
    ASSERT_GT(port, 0);
    http_ = fmt::format("127.0.0.1:{}", port);
    // Doubled braces are fmt's escape for single ones, so with no shared port the file reads
    // {"server": {"beast_in_port": 0}, "sources": [{"id": "off"}]}.
    const std::string config = TempPath("feeders.json");
    // A disabled source, so that no default receiver is dialled.
    WriteFile(config,
              fmt::format(R"({{"server": {{"beast_in_port": {}}}, "sources": [{{"id": "off"}}]}})", sharedPort));
    std::vector<std::string> args = {"-config", config, "-server", http_};
    if (!sources.empty()) args.insert(args.end(), {"-sources", sources});
    corvane_ = std::make_unique<Process>(CORVANE_BIN, args);
    // Waiting here lets callers query the API, read the startup lines and let feeders dial in as
    // soon as this returns.
    ASSERT_TRUE(WaitServing(http_)) << corvane_->StdoutSoFar() << corvane_->StderrSoFar();
  }

  // The reference stays valid when more simulators are started: the vector may move its pointers,
  // but not the processes they own.
  Process& StartFeedsim(std::vector<std::string> args) {
    feedsims_.push_back(std::make_unique<Process>(FEEDSIM_BIN, args));
    return *feedsims_.back();
  }

  // The source of that ID in /api/sources, once it satisfies `pred` (bounded).
  std::optional<json> WaitSource(const std::string& id, std::function<bool(const json&)> pred) {
    // Holds a copy, because the reply it comes from is gone after each poll. A failed request
    // counts as "not yet", and the result is empty if no poll finds a match.
    std::optional<json> found;
    Eventually([&] {
      if (auto s = GetJson(http_, "/api/sources")) {
        for (const json& src : (*s)["sources"]) {
          if (src["id"] == id && pred(src)) found = src;
        }
      }
      return found.has_value();
    });
    return found;
  }

  void TearDown() override {
    // Null when a test has already stopped corvane itself. The simulators are still running at
    // this point, so they must also end with status 0 after losing their server.
    if (corvane_) {
      corvane_->Signal(SIGTERM);
      const ProcessResult r = corvane_->Wait(15s);
      EXPECT_EQ(r.status, 0) << Tail(r.err);
    }
    for (auto& f : feedsims_) {
      f->Signal(SIGTERM);
      const ProcessResult r = f->Wait(15s);
      EXPECT_EQ(r.status, 0) << Tail(r.err);
    }
  }

  std::string http_;
  std::unique_ptr<Process> corvane_;
  std::vector<std::unique_ptr<Process>> feedsims_;
};

TEST_F(Feeders, ThreeFeedersDiallingInMergeIntoOnePicture) {
  struct Site {
    std::string id, name;
    LatLon pos;
    uint16_t port;
  };
  // Bearings 120 degrees apart at distance 30 form an even triangle with sides of about 52 (2 × 30
  // × sin 60°).
  const std::vector<Site> sites = {{"north", "North", sim::Destination(kOrigin, 0, 30), FreePort()},
                                   {"southeast", "South East", sim::Destination(kOrigin, 120, 30), FreePort()},
                                   {"southwest", "South West", sim::Destination(kOrigin, 240, 30), FreePort()}};
  std::string sources, connect, receivers;
  // All three lists are built in the same order, so entry i of -receivers is the position
  // configured for the port in entry i of -connect. Receivers are split by semicolons because a
  // comma already parts latitude from longitude.
  for (size_t i = 0; i < sites.size(); ++i) {
    const Site& s = sites[i];
    sources += fmt::format("{}{}:{}:listen:{}:{}:{}", i ? "," : "", s.id, s.name, s.port, s.pos.lat, s.pos.lon);
    connect += fmt::format("{}127.0.0.1:{}", i ? "," : "", s.port);
    receivers += fmt::format("{}{},{}", i ? ";" : "", s.pos.lat, s.pos.lon);
  }
  StartCorvane(sources);
  for (const Site& s : sites) {
    EXPECT_NE(corvane_->StdoutSoFar().find(
                  fmt::format("Added source: {} ({}) listening on 127.0.0.1:{}", s.name, s.id, s.port)),
              std::string::npos)
        << corvane_->StdoutSoFar();
  }
  StartFeedsim({"-connect", connect, "-receivers", receivers, "-aircraft", "100", "-seed", "2024", "-range", "60",
                "-radius", "150"});

  // Until each receiver has heard enough of every aircraft it shares to
  // give it a signal level of its own.
  const Picture picture = WaitPicture(http_, [](const Picture& p) {
    for (const auto& [icao, ac] : p.aircraft.items()) {
      std::set<double> levels;
      for (const auto& [id, data] : ac["sources"].items()) levels.insert(data["signal_level"].get<double>());
      // Two receivers that both report -12.5 leave one entry in the set, so the wait goes on. An
      // aircraft with a single receiver is not held to this.
      if (ac["sources"].size() >= 2 && levels.size() < 2) return false;
    }
    return p.stats["active_sources"] == 3 && p.aircraft.size() >= 20 && p.by_source_count.count(2) &&
           p.by_source_count.count(3);
  });
  const json& aircraft = picture.aircraft;
  const json& stats = picture.stats;
  // A mutable copy, since operator[] inserts a zero for a missing key and so cannot be used on a
  // const map.
  std::map<size_t, int> by_count = picture.by_source_count;
  ASSERT_EQ(stats["active_sources"], 3) << stats.dump() << Tail(corvane_->StdoutSoFar());
  EXPECT_GT(by_count[2], 0) << "aircraft heard by two receivers";
  EXPECT_GT(by_count[3], 0) << "aircraft heard by three receivers";
  EXPECT_GE(aircraft.size(), 20u);
  int several = 0;
  for (const auto& [icao, ac] : aircraft.items()) {
    std::set<double> levels;
    for (const auto& [id, data] : ac["sources"].items()) {
      EXPECT_TRUE(id == "north" || id == "southeast" || id == "southwest") << id;
      levels.insert(data["signal_level"].get<double>());
    }
    if (ac["sources"].size() >= 2) {
      ++several;
      EXPECT_GE(levels.size(), 2u) << icao << ": each receiver has its own signal level";
    }
  }
  // Keeps the loop above from passing merely because no aircraft was shared.
  EXPECT_GE(several, 5);
  const std::string out = corvane_->StdoutSoFar();
  for (const Site& s : sites) {
    // The feeder's own port is chosen by the system and stands between the two parts, hence the
    // split search. Exactly one line per site also rules out a reconnect.
    EXPECT_EQ(Count(out, "Feeder connected from 127.0.0.1:", fmt::format(" ({})", s.name)), 1) << Tail(out);
  }
  // Sources keep their configured positions; no source was made for the feeders.
  auto list = GetJson(http_, "/api/sources");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["count"], 3);
  auto metrics = HttpGet(http_, "/metrics", 5s);
  EXPECT_NE(metrics.body.find(R"(corvane_feeder_connected{receiver="north"} 1)"), std::string::npos);
}

TEST_F(Feeders, AFeederThatBreaksOffComesBackOnTheSharedPort) {
  const uint16_t shared = FreePort();
  StartCorvane("", shared);
  Process& feedsim = StartFeedsim(
      {"-connect", fmt::format("127.0.0.1:{}", shared), "-aircraft", "30", "-seed", "5", "-drop-after", "2"});
  // A source named after the address, with no position, active.
  auto src = WaitSource("feeder-127.0.0.1", [](const json& s) { return s["active"] == true && s["messages"] > 0; });
  ASSERT_TRUE(src) << Tail(corvane_->StdoutSoFar()) << Tail(feedsim.StderrSoFar());
  EXPECT_EQ((*src)["name"], "feeder-127.0.0.1");
  EXPECT_EQ((*src)["latitude"], 0);
  EXPECT_EQ((*src)["longitude"], 0);
  // feedsim drops the connection after two seconds and dials again: corvane
  // sees the feeder go and come back, under the same source.
  ASSERT_TRUE(Eventually([&] {
    const std::string out = corvane_->StdoutSoFar();
    // Lower bounds, as further drops may happen between polls. "Feeder connected" does not occur
    // inside "Feeder disconnected", so the two counts stay apart.
    return Count(out, "Feeder disconnected from 127.0.0.1") >= 1 && Count(out, "Feeder connected from 127.0.0.1") >= 2;
  })) << Tail(corvane_->StdoutSoFar());
  const int64_t before = (*src)["messages"];
  EXPECT_TRUE(WaitSource("feeder-127.0.0.1", [&](const json& s) {
    return s["active"] == true && s["messages"] > before;
  })) << "frames flow again after the reconnect";
  EXPECT_GE(Count(feedsim.StderrSoFar(), "receiver 1: connected to"), 2);
  auto list = GetJson(http_, "/api/sources");
  ASSERT_TRUE(list);
  // One entry: the reconnect made no second source, and the disabled "off" source is not listed.
  EXPECT_EQ((*list)["count"], 1) << list->dump();
}

TEST_F(Feeders, StopWithFeedersConnectedEndsAtOnce) {
  const uint16_t a = FreePort(), b = FreePort(), shared = FreePort();
  StartCorvane(fmt::format("a:A:listen:{}:51.5:-0.4,b:B:listen:{}:51.4:-0.5", a, b), shared);
  Process& feedsim = StartFeedsim({"-connect", fmt::format("127.0.0.1:{},127.0.0.1:{},127.0.0.1:{}", a, b, shared),
                                   "-aircraft", "40", "-seed", "9"});
  // Two feeders use ports of their own and one the shared port. All must be active before the
  // signal, or the shutdown would not be tried with open connections of both kinds.
  for (const char* id : {"a", "b", "feeder-127.0.0.1"}) {
    ASSERT_TRUE(WaitSource(id, [](const json& s) { return s["active"] == true; }))
        << id << Tail(corvane_->StdoutSoFar()) << Tail(feedsim.StderrSoFar());
  }
  corvane_->Signal(SIGTERM);
  const ProcessResult r = corvane_->Wait(15s);
  // Tells TearDown that this process has already been signalled and waited for.
  corvane_.reset();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << Tail(r.err);
  EXPECT_NE(r.out.find("Shutdown complete"), std::string::npos) << Tail(r.out);
  // Every feeder saw its connection end.
  EXPECT_TRUE(Eventually([&] { return Count(feedsim.StderrSoFar(), "disconnected from 127.0.0.1") >= 3; }))
      << Tail(feedsim.StderrSoFar());
}

}  // namespace
}  // namespace corvane::testing

#endif
