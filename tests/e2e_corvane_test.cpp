// feedsim and corvane end to end, as processes on 127.0.0.1: three receivers
// merged into one picture, a faulty feed (flipped bits, cut frames, dropped
// connections) that corvane rides out without inventing aircraft or
// misplacing them, and three faulty receivers whose merged picture holds to
// feedsim's truth: no aircraft it did not fly, positions where it flew them
// when seen_pos says, taxiing aircraft on the ground.
#if defined(FEEDSIM_BIN) && defined(CORVANE_BIN)

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <tuple>
#include <sstream>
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
using sim::DistanceKm;
using sim::LatLon;

constexpr LatLon kOrigin{51.47, -0.46};

double UnixNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// "2026-12-20T03:55:20.123+01:00" (or ...Z) as Unix seconds.
std::optional<double> ParseTime(const std::string& s) {
  std::smatch m;
  static const std::regex re(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d+)?(Z|([+-])(\d\d):(\d\d)))");
  if (!std::regex_match(s, m, re)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  double t = static_cast<double>(timegm(&tm));
  if (m[7].matched) t += std::strtod(m[7].str().c_str(), nullptr);  // ".123"
  if (m[8] != "Z") {
    const double offset = std::stoi(m[10]) * 3600.0 + std::stoi(m[11]) * 60.0;
    t -= m[9] == "+" ? offset : -offset;
  }
  return t;
}

struct TruthPoint {
  double t, lat, lon, alt;
  bool ground;
};

// Where the truth puts an aircraft at time t, between its two points around
// t; nothing outside them.
std::optional<LatLon> TruthAt(const std::vector<TruthPoint>& pts, double t) {
  for (size_t i = 1; i < pts.size(); ++i) {
    if (pts[i - 1].t <= t && t <= pts[i].t && pts[i].t - pts[i - 1].t < 1.5) {
      const double f = (t - pts[i - 1].t) / (pts[i].t - pts[i - 1].t);
      return LatLon{pts[i - 1].lat + f * (pts[i].lat - pts[i - 1].lat),
                    pts[i - 1].lon + f * (pts[i].lon - pts[i - 1].lon)};
    }
  }
  return std::nullopt;
}

// The truth file so far: address -> points in time order.
std::map<std::string, std::vector<TruthPoint>> ReadTruth(const std::string& path) {
  std::map<std::string, std::vector<TruthPoint>> out;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    const json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line being written
    out[j["icao"]].push_back({j["t"], j["lat"], j["lon"], j["alt"], j["ground"]});
  }
  return out;
}

struct Site {
  std::string id, name;
  LatLon pos;
};

// feedsim with one port per site, and corvane reading them all.
class EndToEnd : public ::testing::Test {
 protected:
  void Start(const std::vector<Site>& sites, std::vector<std::string> extra) {
    sites_ = sites;
    truth_ = TempPath("e2e.truth");
    std::string listen, receivers;
    for (size_t i = 0; i < sites.size(); ++i) {
      listen += i ? ",127.0.0.1:0" : "127.0.0.1:0";
      receivers += fmt::format("{}{},{}", i ? ";" : "", sites[i].pos.lat, sites[i].pos.lon);
    }
    std::vector<std::string> args = {"-listen", listen, "-receivers", receivers, "-truth", truth_};
    args.insert(args.end(), extra.begin(), extra.end());
    feedsim_ = std::make_unique<Process>(FEEDSIM_BIN, args);

    std::vector<std::string> addrs;
    Eventually([&] {
      addrs.clear();
      const std::string text = feedsim_->StdoutSoFar();
      static const std::regex re(R"(listening on 127\.0\.0\.1:(\d+))");
      for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        addrs.push_back((*it)[1]);
      }
      return addrs.size() >= sites.size();
    });
    ASSERT_EQ(addrs.size(), sites.size()) << feedsim_->StderrSoFar();

    std::string sources;
    for (size_t i = 0; i < sites.size(); ++i) {
      sources += fmt::format("{}{}:{}:127.0.0.1:{}:{}:{}", i ? "," : "", sites[i].id, sites[i].name, addrs[i],
                             sites[i].pos.lat, sites[i].pos.lon);
    }
    const int port = testing::FreePort();
    ASSERT_GT(port, 0);
    http_ = fmt::format("127.0.0.1:{}", port);
    corvane_ = std::make_unique<Process>(CORVANE_BIN, std::vector<std::string>{"-sources", sources, "-server", http_});
    ASSERT_TRUE(WaitServing(http_)) << corvane_->StdoutSoFar() << corvane_->StderrSoFar();
  }

  void TearDown() override {
    for (Process* p : {corvane_.get(), feedsim_.get()}) {
      if (!p) continue;
      p->Signal(SIGTERM);
      const ProcessResult r = p->Wait(15s);
      EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    }
  }

  std::vector<Site> sites_;
  std::string truth_, http_;
  std::unique_ptr<Process> feedsim_, corvane_;
};

TEST_F(EndToEnd, ThreeReceiversMergeIntoOnePicture) {
  // Three receivers 30 km from the origin with 60 km of range: aircraft
  // between them are heard by two or three, those further out by one.
  const std::vector<Site> sites = {{"north", "North", sim::Destination(kOrigin, 0, 30)},
                                   {"southeast", "South East", sim::Destination(kOrigin, 120, 30)},
                                   {"southwest", "South West", sim::Destination(kOrigin, 240, 30)}};
  Start(sites, {"-aircraft", "100", "-seed", "2024", "-range", "60", "-radius", "150"});
  constexpr double kRange = 60;

  const Picture first = WaitPicture(http_, [](const Picture& p) {
    return p.stats["active_sources"] == 3 && p.aircraft.size() >= 20 && p.by_source_count.count(1) &&
           p.by_source_count.count(2) && p.by_source_count.count(3);
  });
  // Then until every receiver lists every aircraft it hears well (well
  // inside its range, where feedsim drops nothing), and has heard enough of
  // each to give it a signal level of its own.
  const Picture picture = WaitPicture(http_, [&](const Picture& p) {
    const auto truth = ReadTruth(truth_);
    for (const auto& [icao, ac] : p.aircraft.items()) {
      if (!truth.count(icao)) return true;  // the checks below say so
      std::set<double> levels;
      for (const auto& [id, data] : ac["sources"].items()) levels.insert(data["signal_level"].get<double>());
      if (ac["sources"].size() >= 2 && levels.size() < 2) return false;
      const TruthPoint& now = truth.at(icao).back();
      if (now.ground) continue;
      for (const Site& s : sites) {
        if (!ac["sources"].contains(s.id) && DistanceKm(s.pos, {now.lat, now.lon}) <= kRange * 0.6) return false;
      }
    }
    return true;
  });
  const json& stats = first.stats;
  const json& aircraft = picture.aircraft;
  std::map<size_t, int> by_count = picture.by_source_count;
  ASSERT_EQ(stats["active_sources"], 3) << stats.dump();
  EXPECT_GT(by_count[1], 0) << "aircraft heard by one receiver";
  EXPECT_GT(by_count[2], 0) << "aircraft heard by two receivers";
  EXPECT_GT(by_count[3], 0) << "aircraft heard by three receivers";
  ASSERT_GE(aircraft.size(), 20u);

  const auto truth = ReadTruth(truth_);
  ASSERT_EQ(truth.size(), 100u);
  // Two receivers at about the same distance may well hear the same level (a
  // far aircraft's level is a few steps of the Beast byte), so distinct levels
  // are asked of most aircraft heard by several, not of each: a level copied
  // from one receiver to the others would make none distinct.
  int checked_several = 0, distinct_levels = 0;
  for (const auto& [icao, ac] : aircraft.items()) {
    SCOPED_TRACE(icao);
    ASSERT_TRUE(truth.count(icao)) << "not simulated";
    const TruthPoint& now = truth.at(icao).back();
    const LatLon pos{ac["Latitude"], ac["Longitude"]};
    EXPECT_LT(DistanceKm(kOrigin, pos), 150 * 1.3) << "near the origin";
    EXPECT_LT(DistanceKm({now.lat, now.lon}, pos), 5.0) << "where feedsim flies it";
    std::set<std::string> listed;
    std::set<double> levels;
    for (const auto& [id, data] : ac["sources"].items()) {
      listed.insert(id);
      levels.insert(data["signal_level"].get<double>());
    }
    for (const Site& s : sites) {
      const double km = DistanceKm(s.pos, {now.lat, now.lon});
      if (listed.count(s.id)) {
        EXPECT_LT(km, kRange + 5) << s.id << " cannot hear it";
      } else if (!now.ground) {
        EXPECT_GT(km, kRange * 0.6) << s.id << " hears it well but is not listed";
      }
    }
    if (listed.size() >= 2) {
      ++checked_several;
      if (levels.size() >= 2) ++distinct_levels;
    }
  }
  EXPECT_GE(checked_several, 5);
  EXPECT_GT(distinct_levels * 2, checked_several) << "each receiver has its own signal level";
}

TEST_F(EndToEnd, FaultyFeedsNeitherInventNorMisplaceAircraft) {
  const std::vector<Site> sites = {{"east", "East", sim::Destination(kOrigin, 90, 20)},
                                   {"west", "West", sim::Destination(kOrigin, 270, 20)}};
  Start(sites,
        {"-aircraft", "60", "-seed", "77", "-radius", "120", "-corrupt", "0.05", "-cut", "0.003", "-drop-after", "4"});

  // The picture is looked at throughout the faulty feed, until each receiver
  // was dropped twice (feedsim drops every connection after 4 s) and every
  // closed connection, dropped by feedsim or given up by corvane after a
  // garbled frame, was followed by a new one: a moment when each receiver has
  // one connection more than it has seen closed.
  auto count = [](const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
  };
  auto reconnected = [&](const std::string& log) {
    for (size_t r = 1; r <= sites.size(); ++r) {
      const std::string prefix = fmt::format("receiver {}: ", r);
      const int drops = count(log, prefix + "dropping client");
      const int connects = count(log, prefix + "client \\S+ connected");
      const int closes = count(log, prefix + "client \\S+ disconnected");
      if (drops < 2 || connects != closes + 1) return false;
    }
    return true;
  };
  int positions_checked = 0, polls = 0, unanswered = 0;
  std::string log;
  const bool done = Eventually(
      [&] {
        auto a = GetJson(http_, "/api/aircraft");
        ++polls;
        if (!a) {
          ++unanswered;
          return false;
        }
        const double fetched = UnixNow();
        const auto truth = ReadTruth(truth_);
        for (const auto& [icao, ac] : (*a)["aircraft"].items()) {
          SCOPED_TRACE(icao);
          EXPECT_TRUE(truth.count(icao)) << "an aircraft feedsim did not simulate";
          if (!truth.count(icao)) continue;
          const LatLon pos{ac["Latitude"], ac["Longitude"]};
          // The moment of the position: its history entry, else the moment of asking.
          double at = fetched;
          const json& hist = ac["position_history"];
          if (hist.is_array() && !hist.empty()) {
            if (auto t = ParseTime(hist.back()["time"].get<std::string>())) at = *t;
          }
          double best = 1e9;
          for (const TruthPoint& p : truth.at(icao)) {
            if (p.t >= at - 2.0 && p.t <= at + 2.0) best = std::min(best, DistanceKm({p.lat, p.lon}, pos));
          }
          if (best == 1e9) continue;  // truth of that second not written yet
          EXPECT_LT(best, 2.0) << "position " << pos.lat << "," << pos.lon;
          ++positions_checked;
        }
        log = feedsim_->StderrSoFar();
        return HasFailure() || (positions_checked > 200 && reconnected(log));
      },
      60s);
  EXPECT_EQ(unanswered, 0) << "corvane answers throughout, " << polls << " polls";
  EXPECT_GT(positions_checked, 200);
  EXPECT_TRUE(done) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  auto stats = GetJson(http_, "/api/stats");
  ASSERT_TRUE(stats);
}

TEST_F(EndToEnd, FaultyReceiversGiveATruthfulPicture) {
  const std::vector<Site> sites = {{"north", "North", sim::Destination(kOrigin, 0, 30)},
                                   {"southeast", "South East", sim::Destination(kOrigin, 120, 30)},
                                   {"southwest", "South West", sim::Destination(kOrigin, 240, 30)}};
  Start(sites,
        {"-aircraft", "100", "-seed", "17", "-range", "60", "-radius", "150", "-corrupt", "0.02", "-cut", "0.005"});

  // Bounded wait for the picture: 20 aircraft with positions.
  EXPECT_TRUE(Eventually([&] {
    auto a = GetJson(http_, "/data/aircraft.json");
    int positioned = 0;
    if (a) {
      for (const json& ac : (*a)["aircraft"]) positioned += ac.contains("lat") ? 1 : 0;
    }
    return positioned >= 20;
  }));

  // Then the picture as it changes, a sample kept for each new position,
  // until 360 positions were seen (bounded; over 300 must match the truth).
  std::vector<json> samples;
  std::set<std::string> listed;  // every address corvane knows, debug view included
  std::set<std::tuple<std::string, double, double>> positions;
  bool answered = true;
  EXPECT_TRUE(Eventually(
      [&] {
        auto debug = GetJson(http_, "/api/debug/aircraft");
        auto data = GetJson(http_, "/data/aircraft.json");
        if (!debug || !data) {
          answered = false;
          return true;
        }
        for (const auto& [icao, ac] : (*debug)["all_aircraft"].items()) listed.insert(icao);
        bool fresh = false;
        for (const json& ac : (*data)["aircraft"]) {
          if (ac.contains("lat") &&
              positions.emplace(ac["hex"].get<std::string>(), ac["lat"].get<double>(), ac["lon"].get<double>()).second)
            fresh = true;
        }
        if (fresh) samples.push_back(std::move(*data));
        return positions.size() >= 360;
      },
      60s))
      << positions.size() << " positions";
  ASSERT_TRUE(answered) << "corvane answers throughout";
  ASSERT_FALSE(samples.empty());
  // Bounded wait until the truth covers the last sample.
  const double last = samples.back()["now"].get<double>();
  std::map<std::string, std::vector<TruthPoint>> truth;
  Eventually([&] {
    truth = ReadTruth(truth_);
    return !truth.empty() && truth.begin()->second.back().t > last + 1;
  });
  ASSERT_EQ(truth.size(), 100u);

  for (const std::string& icao : listed) EXPECT_TRUE(truth.count(icao)) << icao << ": an aircraft feedsim did not fly";

  std::vector<double> errors;
  std::set<std::tuple<std::string, double, double>> seen;
  int ground_samples = 0;
  for (const json& data : samples) {
    const double now = data["now"];
    for (const json& ac : data["aircraft"]) {
      std::string icao = ac["hex"];
      for (char& c : icao) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      SCOPED_TRACE(icao);
      ASSERT_TRUE(truth.count(icao));
      const auto& pts = truth.at(icao);
      if (ac.contains("lat") && seen.insert({icao, ac["lat"], ac["lon"]}).second) {
        // Where feedsim flew it when seen_pos says the position was taken.
        if (auto at = TruthAt(pts, now - ac["seen_pos"].get<double>())) {
          errors.push_back(DistanceKm(*at, {ac["lat"], ac["lon"]}));
        }
      }
      bool ground = false, all_ground = true;
      for (const TruthPoint& p : pts) {
        if (std::fabs(p.t - now) > 3) continue;
        ground = true;
        all_ground = all_ground && p.ground;
      }
      if (ground && all_ground) {
        ++ground_samples;
        EXPECT_EQ(ac.value("alt_baro", json()), "ground") << "on the ground at " << now;
      }
    }
  }
  ASSERT_GT(errors.size(), 300u);
  std::sort(errors.begin(), errors.end());
  const double p99 = errors[errors.size() * 99 / 100];
  EXPECT_LE(p99, 0.3) << "km";
  EXPECT_LE(errors.back(), 1.0) << "km";
  EXPECT_GT(ground_samples, 0) << "the sky has taxiing aircraft";
}

}  // namespace
}  // namespace corvane::testing

#endif
