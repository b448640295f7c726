// feedsim as a process: its options, a three-receiver sky read over TCP and
// decoded, the truth file, replays at full and at scaled speed, dropped
// connections and a clean stop on SIGTERM.
#ifdef FEEDSIM_BIN

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <csignal>
#include <map>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/beast/parser.h"
#include "internal/beast/tcp.h"
#include "internal/modes/decoder.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Runs the feedsim binary as a child process and checks it from outside, through its exit status,
// its stderr text, the files it writes and the Beast frames it sends over TCP. Tests that read a
// live feed start a Process, take its address from StartedAddresses and open a Feed on it. They
// listen on port 0, where the system picks a free port, so the printed address has to be known
// before connecting. Tests of options and recording use RunProcess and look at the finished result
// instead.
const std::string kBin = FEEDSIM_BIN;
const std::string kData = CORVANE_REAL_DATA;

// Starts feedsim and waits for its `count` "listening on" lines.
std::vector<std::string> StartedAddresses(Process& p, size_t count) {
  // Lives outside the polling lambda, so a wait that times out still returns the addresses found
  // so far; callers therefore check the size themselves.
  std::vector<std::string> out;
  Eventually([&] {
    // Each poll scans the whole output again. Without this, a line seen in two polls would count
    // twice and could satisfy a count of 2 alone.
    out.clear();
    const std::string text = p.StdoutSoFar();
    const std::regex re(R"(listening on (127\.0\.0\.1:\d+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1]);
    }
    return out.size() >= count;
  });
  return out;
}

// A Beast connection whose reads give up after 10 s of silence.
struct Feed {
  // Declared before the parser that reads from it: members are destroyed in reverse order, so the
  // parser goes first.
  std::unique_ptr<beast::TcpStream> stream;
  std::unique_ptr<beast::Parser> parser;

  // A failed dial leaves both pointers null and is only visible through ok(). Read() uses the
  // parser unchecked, so tests assert ok() first.
  explicit Feed(const std::string& address) {
    auto s = beast::DialTCP(address, 5s);
    if (!s) return;
    stream = std::move(*s);
    timeval tv{10, 0};
    ::setsockopt(stream->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    parser = std::make_unique<beast::Parser>(*stream, address, beast::ReaderMode::kDump);
  }
  bool ok() const { return parser != nullptr; }
  // Up to n frames; fewer when the stream ends or stalls.
  std::vector<beast::Message> Read(size_t n, common::Error* end = nullptr) {
    // `end` is written only when a read fails. Getting all n frames leaves it untouched, so a
    // caller that wants the reason must ask for more than can arrive.
    std::vector<beast::Message> out;
    while (out.size() < n) {
      auto m = parser->ReadMessage();
      if (!m) {
        if (end) *end = m.error();
        break;
      }
      out.push_back(std::move(*m));
    }
    return out;
  }
};

TEST(FeedsimTest, OptionsAndUsage) {
  ProcessResult help = RunProcess(kBin, {"-h"}, 10s);
  EXPECT_EQ(help.status, 0);
  for (const char* opt : {"-aircraft int", "-corrupt string", "-cut string", "-drop-after string", "-listen string",
                          "-loop", "-origin string", "-radius int", "-range int", "-receivers string", "-replay string",
                          "-seed int", "-speed string", "-truth string", "-record string", "-duration int"}) {
    // The two spaces and the newline pin the whole line: "-loop" must stand there without a type,
    // and "-range int" with nothing after it.
    EXPECT_NE(help.err.find(std::string("  ") + opt + "\n"), std::string::npos) << opt;
  }
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(help.err.rfind("Usage of " + kBin + ":\n", 0), 0u);
  struct Case {
    std::vector<std::string> args;
    const char* complaint;
  } cases[] = {
      {{"-bogus"}, "bogus"},
      {{"-corrupt", "2"}, "-corrupt"},
      {{"-speed", "fast"}, "-speed"},
      {{"-origin", "95,0"}, "invalid position"},
      {{"-listen", "127.0.0.1"}, "invalid listen address"},
      {{"-listen", "127.0.0.1:0,127.0.0.1:0", "-receivers", "51,0"}, "2 -listen addresses"},
  };
  for (const Case& c : cases) {
    ProcessResult r = RunProcess(kBin, c.args, 10s);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_NE(r.err.find(c.complaint), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage of"), std::string::npos);
  }
  // The options are well formed here and the failure comes from the file, hence status 1 and not
  // the 2 of a usage error.
  ProcessResult missing = RunProcess(kBin, {"-replay", "/nonexistent.beast", "-listen", "127.0.0.1:0"}, 10s);
  EXPECT_EQ(missing.status, 1);
}

TEST(FeedsimTest, ThreeReceiversServeADecodableSky) {
  const std::string truth = TempPath("sky.truth");
  Process p(kBin, {"-aircraft", "40", "-seed", "17", "-listen", "127.0.0.1:0,127.0.0.1:0,127.0.0.1:0", "-receivers",
                   "51.47,-0.46;51.60,-0.20;51.35,-0.75", "-range", "120", "-radius", "100", "-truth", truth});
  const auto addrs = StartedAddresses(p, 3);
  ASSERT_EQ(addrs.size(), 3u) << p.StdoutSoFar() << p.StderrSoFar();

  std::map<uint32_t, std::map<int, std::vector<int>>> signals;  // icao -> receiver -> signal bytes
  std::set<uint32_t> positioned;
  // Connect to all three first: they serve the same seconds of sky at once.
  std::vector<std::unique_ptr<Feed>> feeds;
  for (int r = 0; r < 3; ++r) {
    feeds.push_back(std::make_unique<Feed>(addrs[r]));
    ASSERT_TRUE(feeds.back()->ok());
  }
  for (int r = 0; r < 3; ++r) {
    Feed& feed = *feeds[r];
    // A new decoder for each receiver, so addresses learned from one feed do not help to verify
    // replies in the next.
    auto decoder = modes::NewDecoder();
    decoder->SetReceiverPosition(51.47, -0.46);
    const auto frames = feed.Read(1200);
    ASSERT_EQ(frames.size(), 1200u) << "receiver " << r;
    uint64_t last_ts = 0;
    for (const beast::Message& m : frames) {
      auto a = decoder->Decode(m);
      // Every frame passes its parity check; only a reply that comes before
      // its aircraft's first all-call or squitter waits for it.
      if (!a.ok() && a.error().message().starts_with("unverified address")) continue;
      ASSERT_TRUE(a.ok()) << a.error().message();
      signals[a->ICAO24][r].push_back(m.Signal);
      // Zero stands for "no position yet"; that is unambiguous here because the sky lies around
      // latitude 51.47.
      if (a->Latitude != 0) {
        positioned.insert(a->ICAO24);
        EXPECT_NEAR(a->Latitude, 51.47, 1.5);
        EXPECT_NEAR(a->Longitude, -0.46, 2.5);
      }
      EXPECT_GE(m.Timestamp, last_ts) << "12 MHz clock runs forward";
      last_ts = m.Timestamp;
    }
    // With 1200 frames the limit is 60, so at most 59 replies may have been skipped above.
    EXPECT_LT(decoder->Drops().unverified.load(), frames.size() / 20) << "receiver " << r;
  }
  EXPECT_GE(positioned.size(), 20u);
  int heard_by_several = 0;
  bool levels_differ = false;
  for (const auto& [icao, by] : signals) {
    if (by.size() >= 2) ++heard_by_several;
    if (by.size() >= 2) {
      auto mean = [](const std::vector<int>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
      // The map is ordered by receiver index, so this compares the lowest and the highest receiver
      // that heard the aircraft. One aircraft whose means differ by more than 3 is enough.
      levels_differ |= std::abs(mean(by.begin()->second) - mean(by.rbegin()->second)) > 3;
    }
  }
  EXPECT_GE(heard_by_several, 10);
  EXPECT_TRUE(levels_differ);

  // The truth file names the same aircraft, once a second each.
  std::istringstream lines(ReadFile(truth));
  std::set<uint32_t> truth_icaos;
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    const auto j = nlohmann::json::parse(line);
    // The address is written as hex text, so it is parsed in base 16 to compare with the decoder's
    // number.
    truth_icaos.insert(static_cast<uint32_t>(std::stoul(j.at("icao").get<std::string>(), nullptr, 16)));
    EXPECT_TRUE(j.at("t").is_number());
    EXPECT_TRUE(j.at("lat").is_number());
    EXPECT_TRUE(j.at("lon").is_number());
    EXPECT_TRUE(j.at("alt").is_number());
    ++n;
  }
  EXPECT_EQ(truth_icaos.size(), 40u);
  // Each second adds one line for each of the 40 aircraft, so the total is a multiple of 40; the
  // 80 below means at least two such rounds.
  EXPECT_EQ(n % 40, 0);
  EXPECT_GE(n, 80);
  for (const auto& [icao, by] : signals) EXPECT_TRUE(truth_icaos.count(icao)) << std::hex << icao;

  // The three feeds are still open at this point, so the stop has to work with clients connected.
  p.Signal(SIGTERM);
  ProcessResult r = p.Wait(10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("SIGTERM received, shutting down"), std::string::npos) << r.err;
}

TEST(FeedsimTest, FullSpeedReplayServesTheRecordingFrameForFrame) {
  const std::string file = kData + "/ulss7_2018_dedup.beast";
  auto in = beast::FileStream::Open(file);
  ASSERT_TRUE(in.ok());
  beast::Parser reader(**in, "file", beast::ReaderMode::kDump);
  std::vector<beast::Message> want;
  // The loop ends at the first error of whatever kind. The exact count below shows that it reached
  // the end and did not stop early.
  for (auto m = reader.ReadMessage(); m.ok(); m = reader.ReadMessage()) want.push_back(*m);
  ASSERT_EQ(want.size(), 6977u);

  Process p(kBin, {"-replay", file, "-speed", "0", "-listen", "127.0.0.1:0"});
  const auto addrs = StartedAddresses(p, 1);
  ASSERT_EQ(addrs.size(), 1u);
  // Each connection gets the whole recording and then the end of the stream.
  for (int pass = 0; pass < 2; ++pass) {
    Feed feed(addrs[0]);
    ASSERT_TRUE(feed.ok());
    common::Error end;
    // Asks for one frame more than the recording has. That last read must fail, which proves
    // nothing follows and fills `end`.
    const auto got = feed.Read(want.size() + 1, &end);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(end.Is(common::ErrorKind::kEndOfStream) || end.Is(common::ErrorKind::kClosedPipe)) << end.message();
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].Type, want[i].Type);
      ASSERT_EQ(got[i].Timestamp, want[i].Timestamp);
      ASSERT_EQ(got[i].Signal, want[i].Signal);
      ASSERT_EQ(got[i].Data, want[i].Data);
    }
  }
}

TEST(FeedsimTest, TimedReplayKeepsOrderAndEndsByItself) {
  // 60.6 s of recording at 30 times its speed.
  Process p(kBin, {"-replay", kData + "/short_flights_2025.beast", "-speed", "30", "-listen", "127.0.0.1:0"});
  const auto addrs = StartedAddresses(p, 1);
  ASSERT_EQ(addrs.size(), 1u);
  Feed feed(addrs[0]);
  ASSERT_TRUE(feed.ok());
  // Far more than the recording holds, so reading goes on until the stream ends, after about 60.6
  // / 30 = 2 s.
  const auto got = feed.Read(10000);
  // The replay clock starts before the connection: all but the first frames arrive.
  EXPECT_GT(got.size(), 400u);
  EXPECT_LE(got.size(), 486u);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].Timestamp, got[i - 1].Timestamp);
  // No signal is sent: the process has to exit by itself once the recording is over.
  ProcessResult r = p.Wait(30s);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("replay: finished"), std::string::npos);
}

TEST(FeedsimTest, DropAfterClosesEveryConnection) {
  Process p(kBin, {"-aircraft", "10", "-seed", "3", "-listen", "127.0.0.1:0", "-drop-after", "0.5"});
  const auto addrs = StartedAddresses(p, 1);
  ASSERT_EQ(addrs.size(), 1u);
  // The second round connects after the first was dropped, which shows that the process outlives
  // its dropped clients.
  for (int i = 0; i < 2; ++i) {
    Feed feed(addrs[0]);
    ASSERT_TRUE(feed.ok());
    common::Error end;
    const auto got = feed.Read(1000000, &end);
    // A timeout would mean that the connection stayed open but silent, and not that it was closed.
    EXPECT_FALSE(end.Is(common::ErrorKind::kTimeout)) << end.message();
    EXPECT_FALSE(got.empty());
  }
  EXPECT_NE(p.StderrSoFar().find("dropping client"), std::string::npos);
}

TEST(FeedsimTest, RecordWritesADecodableSky) {
  const std::string file = TempPath("recorded.beast");
  ProcessResult r = RunProcess(kBin, {"-record", file, "-aircraft", "20", "-duration", "30", "-seed", "5"}, 30s);
  ASSERT_EQ(r.status, 0) << r.err;
  auto in = beast::FileStream::Open(file);
  ASSERT_TRUE(in.ok());
  beast::Parser reader(**in, "file", beast::ReaderMode::kServer);
  auto decoder = modes::NewDecoder();
  std::set<uint32_t> icaos;
  size_t frames = 0;
  // The count goes up in the loop header, so replies skipped by `continue` are included. It has to
  // match the "wrote N frames" line checked at the end.
  for (auto m = reader.ReadMessage(); m.ok(); m = reader.ReadMessage(), ++frames) {
    auto a = decoder->Decode(*m);
    // Replies before their aircraft's first all-call or squitter wait for it.
    if (!a.ok() && a.error().message().starts_with("unverified address")) continue;
    ASSERT_TRUE(a.ok()) << a.error().message();
    icaos.insert(a->ICAO24);
  }
  EXPECT_LT(decoder->Drops().unverified.load(), frames / 50);
  // Low fliers far out are below the radio horizon.
  EXPECT_GE(icaos.size(), 15u);
  EXPECT_LE(icaos.size(), 20u);
  // About 7 frames a second per aircraft.
  EXPECT_GT(frames, 20u * 30 * 5);
  EXPECT_NE(r.err.find("wrote " + std::to_string(frames) + " frames"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace corvane::testing

#endif  // FEEDSIM_BIN
