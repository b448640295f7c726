// The recorded Beast files decode without a parity failure in both forms, and
// the positions they give make plausible tracks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/beast/crc.h"
#include "internal/beast/parser.h"
#include "internal/beast/stream.h"
#include "internal/modes/decoder.h"

namespace corvane::modes {
namespace {

constexpr double kMachOneMetresPerSecond = 343.0;

std::vector<beast::Message> ReadAll(const std::string& name) {
  const std::string path = std::string(CORVANE_REAL_DATA) + "/" + name;
  auto file = beast::FileStream::Open(path);
  EXPECT_TRUE(file.ok()) << path;
  std::vector<beast::Message> out;
  if (!file.ok()) return out;
  beast::Parser parser(**file, "test", beast::ReaderMode::kDump);
  for (;;) {
    auto msg = parser.ReadMessage();
    if (!msg.ok()) {
      EXPECT_TRUE(msg.error().Is(common::ErrorKind::kEndOfStream)) << msg.error().message();
      break;
    }
    out.push_back(std::move(*msg));
  }
  return out;
}

double DistanceMetres(double lat1, double lon1, double lat2, double lon2) {
  constexpr double r = 6371000.0, rad = std::numbers::pi / 180.0;
  const double dlat = (lat2 - lat1) * rad, dlon = (lon2 - lon1) * rad;
  const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(lat1 * rad) * std::cos(lat2 * rad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  return 2 * r * std::asin(std::sqrt(a));
}

// Seconds between two 48-bit 12 MHz timestamps, either order.
double SecondsApart(uint64_t a, uint64_t b) {
  constexpr uint64_t mask = (uint64_t{1} << 48) - 1;
  const uint64_t d = (a - b) & mask;
  return static_cast<double>(std::min(d, mask + 1 - d)) / 12e6;
}

struct Box {
  double minLat, maxLat, minLon, maxLon;
};

struct FileCase {
  const char* name;
  size_t frames;
  // Replies whose parity-recovered address no checked frame (DF11 with
  // interrogator code 0, DF17, DF18) named before them in the file.
  size_t unverified;
  size_t minPositions;  // server form
  // Seconds of slack on each step: some transponders now and then resend a
  // position about half a second old, and the converted recordings carry the
  // recorder's whole seconds, not always in order within a second.
  double timeSlack;
  std::optional<Box> area;
  std::vector<std::string> callsigns;

  friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
};

struct Fix {
  double lat, lon;
  uint64_t time;   // receiver time of the frame whose solution the position is
  double pairAge;  // seconds between the even and the odd frame used
};

bool ParityOverlaid(uint32_t df) { return df == 0 || df == 4 || df == 5 || df == 16 || df == 20 || df == 21; }

class RealData : public ::testing::TestWithParam<FileCase> {};

TEST_P(RealData, DecodesWithoutParityFailureAndPlausibleTracks) {
  const FileCase& fc = GetParam();
  const std::vector<beast::Message> frames = ReadAll(fc.name);
  ASSERT_EQ(frames.size(), fc.frames);

  for (bool dump : {false, true}) {
    SCOPED_TRACE(dump ? "dump form" : "server form");
    std::ostringstream console;
    auto d = dump ? NewDecoder(0.0, 0.0) : NewDecoder();
    d->SetConsole(&console);

    std::map<uint32_t, std::vector<Fix>> tracks;
    std::map<uint32_t, uint64_t> lastEven, lastOdd;
    std::map<std::string, int> callsigns;
    std::set<uint32_t> checked;  // addresses of clean DF11/17/18 so far
    size_t decoded = 0, modeAC = 0, positions = 0, unverified = 0;
    for (const beast::Message& m : frames) {
      auto got = d->Decode(m);
      if (m.Type == beast::kTypeModeAC) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), "message too short: 2 bytes");
        ++modeAC;
        continue;
      }
      const uint32_t df = m.Data[0] >> 3;
      const uint32_t residual = beast::ParityResidual(m.Data);
      if (!ParityOverlaid(df) && residual == 0) checked.insert((m.Data[1] << 16) | (m.Data[2] << 8) | m.Data[3]);
      if (ParityOverlaid(df) && !checked.count(residual)) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), "unverified address: not heard in a frame with a checked parity within 60 s");
        ++unverified;
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().message();
      ++decoded;
      const uint32_t tc = m.Data.size() == 14 ? m.Data[4] >> 3u : 0;
      if ((df == 17 || df == 18) && ((tc >= 9 && tc <= 18) || (tc >= 20 && tc <= 22))) {
        ((m.Data[6] & 0x04) ? lastOdd : lastEven)[got->ICAO24] = m.Timestamp;
      }
      if (!got->Callsign.empty()) ++callsigns[got->Callsign];
      if (got->Latitude == 0 && got->Longitude == 0) continue;
      ++positions;
      const uint64_t odd = lastOdd.at(got->ICAO24), even = lastEven.at(got->ICAO24);
      // The server's position is the solution of the frame just decoded; the
      // dump tool's is timed by its odd frame, its latitude may be the even one's.
      tracks[got->ICAO24].push_back({got->Latitude, got->Longitude, dump ? odd : m.Timestamp, SecondsApart(odd, even)});
    }
    EXPECT_EQ(decoded + modeAC + unverified, frames.size());
    EXPECT_EQ(unverified, fc.unverified);
    EXPECT_EQ(d->Drops().unverified.load(), fc.unverified);
    EXPECT_GE(positions, fc.minPositions);
    for (const std::string& cs : fc.callsigns) EXPECT_GT(callsigns.count(cs), 0u) << cs;
    // The dump form writes its three lines per position and nothing else.
    const std::string lines = console.str();
    if (dump) {
      EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')), 3 * positions);
    } else {
      EXPECT_EQ(lines, "");
    }

    std::vector<Fix> all;
    double fastest = 0;
    for (const auto& [icao, fixes] : tracks) {
      for (size_t i = 0; i < fixes.size(); ++i) {
        const Fix& f = fixes[i];
        all.push_back(f);
        if (fc.area) {
          EXPECT_GE(f.lat, fc.area->minLat);
          EXPECT_LE(f.lat, fc.area->maxLat);
          EXPECT_GE(f.lon, fc.area->minLon);
          EXPECT_LE(f.lon, fc.area->maxLon);
        }
        if (i == 0) continue;
        const Fix& p = fixes[i - 1];
        // The dump tool may take the even latitude, off by what the aircraft
        // flew between the two frames.
        double span = SecondsApart(f.time, p.time) + fc.timeSlack;
        if (dump) span += f.pairAge + p.pairAge;
        const double dist = DistanceMetres(p.lat, p.lon, f.lat, f.lon);
        fastest = std::max(fastest, dist / span);
        EXPECT_LE(dist, kMachOneMetresPerSecond * span) << fmt::format(
            "{:06X}: {:.5f},{:.5f} -> {:.5f},{:.5f} in {:.2f} s", icao, p.lat, p.lon, f.lat, f.lon, span);
      }
    }
    // Every position within a few hundred km of every other.
    double widest = 0;
    for (size_t i = 0; i < all.size(); i += 7) {
      for (size_t j = i + 1; j < all.size(); j += 5) {
        widest = std::max(widest, DistanceMetres(all[i].lat, all[i].lon, all[j].lat, all[j].lon));
      }
    }
    EXPECT_LE(widest, 500e3);
    std::cout << fmt::format(
        "{} ({}): {} frames, {} unverified, {} positions of {} aircraft, widest {:.0f} km, "
        "fastest {:.0f} m/s\n",
        fc.name, dump ? "dump" : "server", frames.size(), unverified, positions, tracks.size(), widest / 1000, fastest);
  }
}

// A batch decodes into its own slots: DecodeInto gives what Decode gives,
// frame by frame, and counts the same drops; a dropped frame leaves its slot
// fresh, as the processor reuses it.
TEST_P(RealData, DecodeIntoGivesWhatDecodeGives) {
  const std::vector<beast::Message> frames = ReadAll(GetParam().name);
  ASSERT_FALSE(frames.empty());
  auto byResult = NewDecoder();
  auto intoSlot = NewDecoder();
  size_t decoded = 0, differ = 0, touched = 0;
  for (const beast::Message& m : frames) {
    const common::Result<Aircraft> want = byResult->Decode(m);
    Aircraft got;
    const bool ok = intoSlot->DecodeInto(m, got);
    if (ok != want.ok() || (ok && got != *want)) ++differ;
    if (!ok && got != Aircraft{}) ++touched;
    if (ok) ++decoded;
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_EQ(touched, 0u);
  const DropCounts& a = byResult->Drops();
  const DropCounts& b = intoSlot->Drops();
  EXPECT_EQ(decoded + b.tooShort + b.parity + b.format + b.length + b.unverified, frames.size());
  EXPECT_EQ(a.tooShort.load(), b.tooShort.load());
  EXPECT_EQ(a.parity.load(), b.parity.load());
  EXPECT_EQ(a.format.load(), b.format.load());
  EXPECT_EQ(a.length.load(), b.length.load());
  EXPECT_EQ(a.unverified.load(), b.unverified.load());
  EXPECT_EQ(byResult->Cpr().globalOK.load(), intoSlot->Cpr().globalOK.load());
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, RealData,
    ::testing::Values(
        FileCase{"adsb_sample.beast", 2000, 0, 920, 2.0, Box{51.0, 51.9, 4.5, 7.5}, {"EZY85MH "}},
        FileCase{"commb_df20.beast", 5000, 5000, 0, 0, std::nullopt, {}},
        FileCase{"commb_df21.beast", 5000, 5000, 0, 0, std::nullopt, {}},
        FileCase{"ehs_2016_df20.beast", 2000, 2000, 0, 0, std::nullopt, {}},
        FileCase{"short_flights_2025.beast",
                 486,
                 0,
                 160,
                 2.0,
                 Box{33.5, 34.6, -84.8, -84.1},
                 {"DAL2136 ", "DAL1737 ", "DAL2833 ", "AAL2174 ", "JBU520  ", "N464T   "}},
        FileCase{"ulss7_2018.beast",
                 13954,
                 6,
                 1438,
                 1.0,
                 Box{59.2, 61.1, 30.3, 37.4},
                 {"SDM6244 ", "UTA470  ", "AFL030  ", "UTA582  ", "SDM6620 ", "AFL032  ", "SDM6414 ", "MLD185  ",
                  "AAR542  ", "CPA238  ", "CAO1024 "}},
        FileCase{"ulss7_2018_dedup.beast", 6977, 3, 719, 1.0, Box{59.2, 61.1, 30.3, 37.4}, {"AFL030  ", "CPA238  "}}),
    [](const ::testing::TestParamInfo<FileCase>& info) {
      std::string n = info.param.name;
      return n.substr(0, n.find('.'));
    });

}  // namespace
}  // namespace corvane::modes
