// corvane as a process, seen by the tools of the field: a Beast consumer on
// beast_out_port, an SBS consumer on sbs_out_port, tar1090's
// /data/aircraft.json, graphs1090's /data/stats.json and a Prometheus scrape.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/beast/parser.h"
#include "internal/beast/tcp.h"
#include "tests/support/beast_writer.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/raw_http.h"
#include "tests/support/tcp_server.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::Process;
namespace rawhttp = testing::rawhttp;

#ifndef CORVANE_BIN
#define CORVANE_BIN ""
#endif

// The order matters: both tests send kFrames[i % 3], and the SBS test expects identification,
// position and velocity lines in that rotation. Each frame comes from a different aircraft, hence
// the three tracks expected later.
constexpr const char* kFrames[] = {"8D4840D6202CC371C32CE0576098", "8D40621D58C382D690C8AC2863A7",
                                   "8D485020994409940838175B284F"};

// A connection to 127.0.0.1:port whose reads give up after 10 seconds.
int Dial(uint16_t port) {
  const int fd = testing::ConnectLoopback(port);
  // With the timeout a silent output makes a read fail instead of hanging the test. A failed
  // connect is passed on as a negative descriptor, which the callers assert on.
  timeval tv{10, 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

using testing::Eventually;

// Gives each test its own working directory and configuration file, and puts the earlier directory
// back afterwards.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before old_ is set. TearDown still runs after a skip, and its check for an
    // empty old_ keeps it from changing to an empty path.
    if (std::string(CORVANE_BIN).empty()) GTEST_SKIP() << "corvane is not built";
    old_ = fs::current_path();
    dir_ = fs::path(testing::TempPath("tools-cwd"));
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    if (!old_.empty()) fs::current_path(old_);
  }

  // A configuration with one receiver at 127.0.0.1:rx and the two ports.
  std::string Config(uint16_t web, uint16_t beastOut, uint16_t rx, uint16_t sbsOut = 0) {
    // The id "rx" comes back as the receiver label in the metrics, and the latitude as "lat" in
    // receiver.json, so changing either here breaks the checks that look for them.
    const std::string path = (dir_ / "tools.json").string();
    testing::WriteFile(path, R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(web) +
                                 R"(, "sbs_out_port": )" + std::to_string(sbsOut) + R"(, "beast_out_port": )" +
                                 std::to_string(beastOut) + R"(}, "sources": [{"id": "rx", "name": "Roof",
                                 "host": "127.0.0.1", "port": )" +
                                 std::to_string(rx) + R"(, "latitude": 52.0, "longitude": 4.0, "enabled": true}]})");
    return path;
  }

  fs::path old_, dir_;
};

// Follows 30 extended squitters from one receiver through the Beast output, the aircraft list and
// the metrics. The feed is held back until both ends are connected, so the exact counts below can
// be asserted.
TEST_F(ToolsTest, BeastConsumerAircraftJsonAndMetricsSeeTheSameFrames) {
  // The receiver sends once the test lets it, then holds the connection.
  std::atomic<bool> go{false}, done{false};
  std::vector<uint8_t> feed;
  std::vector<beast::Message> merged;
  // Timestamp and signal both grow with i, from 0x1A0000 and 0x10 up to 0x1A001D and 0x2D, so a
  // lost, repeated or reordered frame shows up as a mismatch at its index.
  for (int i = 0; i < 30; ++i) {
    const std::vector<uint8_t> payload = testing::FromHex(kFrames[i % 3]);
    const uint64_t ts = 0x1A0000 + static_cast<uint64_t>(i);
    const auto signal = static_cast<uint8_t>(0x10 + i);
    testing::Append(feed, testing::BeastFrame('3', ts, signal, payload));
    testing::Append(feed, testing::BeastFrame('1', ts, signal, {0x12, 0x34}));  // not merged, not sent on
    beast::Message m;
    m.Type = '3';
    m.Timestamp = ts;
    m.Signal = signal;
    m.Data = beast::Payload(payload);
    merged.push_back(m);
  }
  // The server closes the socket when the callback returns, so the callback waits for done to keep
  // the receiver connected. It also watches done in the first wait, so that a test that gives up
  // early can release it without sending anything.
  testing::TcpServer rx([&](int fd) {
    Eventually([&] { return go || done; });
    if (!done) testing::SendAll(fd, feed.data(), feed.size());
    Eventually([&] { return done.load(); });
  });
  const uint16_t web = testing::FreePort(), out = testing::FreePort();
  Process p(CORVANE_BIN, {"-config", Config(web, out, rx.port())});
  if (!p.WaitForOutput("Beast output on 127.0.0.1:" + std::to_string(out) + "\n", testing::kEventBound)) {
    // FAIL returns from the test, and the destructor of rx then joins the callback's thread;
    // setting done first lets that thread finish.
    done = true;
    FAIL() << p.StderrSoFar();
  }
  ASSERT_TRUE(Eventually([&] {
    auto r = rawhttp::Get(web, "/metrics");
    return r && r->body.find("corvane_receiver_up{receiver=\"rx\"} 1\n") != std::string::npos;
  }));

  beast::TcpStream consumer(Dial(out));
  ASSERT_GE(consumer.fd(), 0);
  // The consumer has to be counted as a client before the feed starts, or the first frames could
  // go out without it.
  ASSERT_TRUE(Eventually([&] {
    auto r = rawhttp::Get(web, "/metrics");
    return r && r->body.find("corvane_beast_out_clients 1\n") != std::string::npos;
  }));
  go = true;

  beast::Parser parser(consumer, "out");
  // Only the '3' frames are in merged, so a Mode A/C reply that was sent on would fail the type
  // check here.
  for (size_t i = 0; i < merged.size(); ++i) {
    auto m = parser.ReadMessage();
    ASSERT_TRUE(m) << "frame " << i << ": " << m.error().message();
    EXPECT_EQ(m->Type, merged[i].Type) << i;
    EXPECT_EQ(m->Timestamp, merged[i].Timestamp) << i;
    EXPECT_EQ(m->Signal, merged[i].Signal) << i;
    EXPECT_EQ(m->Data, merged[i].Data) << i;
  }

  // A frame may go out before the merger has it: the picture is read once
  // it counts all 30 (bounded), and checked whole then.
  std::optional<rawhttp::Response> aircraft;
  nlohmann::json a;
  EXPECT_TRUE(Eventually([&] {
    aircraft = rawhttp::Get(web, "/data/aircraft.json");
    if (!aircraft || aircraft->status != 200) return false;
    // With exceptions turned off, a body that does not parse gives a discarded value, and the poll
    // tries again instead of throwing.
    a = nlohmann::json::parse(aircraft->body, nullptr, false);
    return !a.is_discarded() && a["messages"] == 30;
  }));
  ASSERT_TRUE(aircraft);
  EXPECT_EQ(aircraft->status, 200);
  EXPECT_EQ(a["messages"], 30);
  // The entries are checked by index, in ascending order of address. The flight keeps its padding
  // to eight characters, hence the trailing space.
  ASSERT_EQ(a["aircraft"].size(), 3u);
  EXPECT_EQ(a["aircraft"][0]["hex"], "40621d");
  EXPECT_EQ(a["aircraft"][1]["hex"], "4840d6");
  EXPECT_EQ(a["aircraft"][1]["flight"], "KLM1023 ");
  EXPECT_EQ(a["aircraft"][2]["hex"], "485020");

  auto metrics = rawhttp::Get(web, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->Header("Content-Type"), "text/plain; version=0.0.4");
  // The 60 frames received split into 30 merged and 30 Mode A/C replies dropped as too short. The
  // newline closing each expected line makes the value exact: "tracked 3" cannot match a count of
  // 30.
  for (const std::string line : {"corvane_receiver_frames_received_total{receiver=\"rx\"} 60\n",
                                 "corvane_receiver_frames_merged_total{receiver=\"rx\"} 30\n",
                                 "corvane_receiver_frames_dropped_total{receiver=\"rx\",reason=\"too_short\"} 30\n",
                                 "corvane_beast_out_frames_total 30\n", "corvane_aircraft_tracked 3\n"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;
  }
  auto receiver = rawhttp::Get(web, "/data/receiver.json");
  ASSERT_TRUE(receiver);
  EXPECT_EQ(nlohmann::json::parse(receiver->body)["lat"], 52.0);

  // Releases the receiver callback before the shutdown, so that joining its thread at the end of
  // the test does not have to wait for it.
  done = true;
  p.Signal(SIGTERM);
  auto r = p.Wait(milliseconds(20000));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  // The output closed its clients on the way out.
  EXPECT_FALSE(parser.ReadMessage());
}

TEST_F(ToolsTest, ABeastOutputPortInUseIsReportedAndTheRestRuns) {
  // This server is there only to occupy the port that corvane is told to use for its Beast output.
  // The second one stands in for the receiver; its callback returns at once, so each connection is
  // closed straight away.
  testing::TcpServer taken([](int) {});
  testing::TcpServer rx([](int) {});
  const uint16_t web = testing::FreePort();
  Process p(CORVANE_BIN, {"-config", Config(web, taken.port(), rx.port())});
  ASSERT_TRUE(p.WaitForOutput("Beast output error: ", milliseconds(10000), /*from_stderr=*/true)) << p.StderrSoFar();
  // The error line does not show that the web server is up yet, so the request is repeated until
  // it succeeds.
  ASSERT_TRUE(Eventually([&] {
    auto s = rawhttp::Get(web, "/api/stats");
    return s && s->status == 200;
  }));
  auto metrics = rawhttp::Get(web, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("corvane_beast_out_clients 0\n"), std::string::npos) << metrics->body;
  p.Signal(SIGTERM);
  auto r = p.Wait(milliseconds(20000));
  // A failed output must not change the exit status: after SIGTERM the process still ends with 0,
  // and the success line never appeared on stdout.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Beast output on"), std::string::npos);
}

// The sum of every sample of `family` whose labels contain `label` ("" for
// any) in a Prometheus text body.
uint64_t MetricSum(const std::string& body, const std::string& family, const std::string& label = "") {
  uint64_t sum = 0;
  size_t at = 0;
  // The newline in front ties the match to the start of a line, which passes over HELP and TYPE
  // lines, since those start with '#'.
  while ((at = body.find("\n" + family, at)) != std::string::npos) {
    const size_t end = body.find('\n', at + 1);
    const std::string line = body.substr(at + 1, end - at - 1);
    // Stays on the newline that ends this line, because the next search needs it as the start of
    // the following line.
    at = end;
    const char next = line[family.size()];
    // A longer name that merely begins with family goes on with some other character; a real
    // sample has a space or an opening brace there.
    if (next != ' ' && next != '{') continue;
    if (!label.empty() && line.find(label) == std::string::npos) continue;
    // The value follows the last space, so a line ending in "} 30" adds 30.
    sum += std::stoull(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

// Sends the same mix of frames to an SBS consumer, checks the text line by line, then compares
// stats.json with the metrics once the counters have settled.
TEST_F(ToolsTest, SbsConsumerReadsALineForEveryMergedFrameAndStatsJsonAddsUpWithTheMetrics) {
  std::atomic<bool> go{false}, done{false};
  std::vector<uint8_t> feed;
  for (int i = 0; i < 30; ++i) {
    testing::Append(feed, testing::BeastFrame('3', 0x1A0000 + i, 0x40, testing::FromHex(kFrames[i % 3])));
    testing::Append(feed, testing::BeastFrame('1', 0x1A0000 + i, 0x40, {0x12, 0x34}));  // no line
  }
  testing::TcpServer rx([&](int fd) {
    Eventually([&] { return go || done; });
    if (!done) testing::SendAll(fd, feed.data(), feed.size());
    Eventually([&] { return done.load(); });
  });
  const uint16_t web = testing::FreePort(), sbs = testing::FreePort();
  Process p(CORVANE_BIN, {"-config", Config(web, 0, rx.port(), sbs)});
  if (!p.WaitForOutput("SBS output on 127.0.0.1:" + std::to_string(sbs) + "\n", testing::kEventBound)) {
    done = true;
    FAIL() << p.StderrSoFar();
  }
  const int consumer = Dial(sbs);
  ASSERT_GE(consumer, 0);
  // Both conditions must hold in the same scrape before the feed starts: the consumer is counted
  // and the receiver is connected.
  ASSERT_TRUE(Eventually([&] {
    auto r = rawhttp::Get(web, "/metrics");
    return r && r->body.find("corvane_sbs_out_clients 1\n") != std::string::npos &&
           r->body.find("corvane_receiver_up{receiver=\"rx\"} 1\n") != std::string::npos;
  }));
  go = true;

  // One line per merged frame, in order: identification, airborne position, velocity.
  std::string text;
  char buf[4096];
  // A read may end in the middle of a line or carry several, so the text is gathered until it
  // holds 30 newlines and only then split.
  while (std::count(text.begin(), text.end(), '\n') < 30) {
    const ssize_t n = ::recv(consumer, buf, sizeof buf, 0);
    // Zero means that the output closed the connection; a negative result includes the 10 second
    // timeout set in Dial.
    ASSERT_GT(n, 0) << "after " << text;
    text.append(buf, static_cast<size_t>(n));
  }
  size_t from = 0;
  for (int i = 0; i < 30; ++i) {
    const size_t end = text.find("\r\n", from);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(from, end - from);
    from = end + 2;
    SCOPED_TRACE(line);
    // 21 commas make 22 fields, empty ones included.
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 21);
    static const char* kHeads[] = {"MSG,1,1,1,4840D6,1,", "MSG,3,1,1,40621D,1,", "MSG,4,1,1,485020,1,"};
    // Each of the three heads is 19 characters long and covers the message type and the aircraft
    // address.
    EXPECT_EQ(line.substr(0, 19), kHeads[i % 3]);
    // Only the identification frame carries the callsign, written here without the padding seen in
    // aircraft.json.
    if (i % 3 == 0) {
      EXPECT_NE(line.find(",KLM1023,"), std::string::npos);
    }
    if (i % 3 == 1) {
      EXPECT_NE(line.find(",38000,"), std::string::npos);
    }
  }
  // Nothing may follow the thirtieth line in what was read, so a Mode A/C reply that produced a
  // line would be caught here or by the heads above.
  EXPECT_EQ(from, text.size());

  // A line may go out before the merger has its frame: the counts are read
  // once the merger has all 30 frames and 3 tracks (bounded).
  ASSERT_TRUE(Eventually([&] {
    auto r = rawhttp::Get(web, "/metrics");
    return r && r->body.find("corvane_sbs_out_frames_total 30\n") != std::string::npos &&
           MetricSum(r->body, "corvane_receiver_frames_merged_total") == 30 &&
           MetricSum(r->body, "corvane_tracks_total") == 3;
  }));
  // The two bodies come from separate requests. They can be compared because the receiver has
  // nothing more to send and the counters above have reached their final values.
  auto stats = rawhttp::Get(web, "/data/stats.json");
  auto metrics = rawhttp::Get(web, "/metrics");
  ASSERT_TRUE(stats && metrics);
  const nlohmann::json st = nlohmann::json::parse(stats->body);
  const nlohmann::json& total = st["total"];
  const std::string& m = metrics->body;
  EXPECT_EQ(total["messages"], MetricSum(m, "corvane_receiver_frames_merged_total"));
  EXPECT_EQ(total["messages"], 30);
  EXPECT_EQ(total["remote"]["accepted"][0], 30);
  // One frame in three is an airborne position, so 30 frames give 10.
  EXPECT_EQ(total["cpr"]["airborne"], 10);
  EXPECT_EQ(total["cpr"]["global_ok"], MetricSum(m, "corvane_receiver_cpr_total", "result=\"ok\""));
  EXPECT_EQ(total["cpr"]["global_bad"], MetricSum(m, "corvane_receiver_cpr_total", "result=\"bad\""));
  EXPECT_EQ(total["cpr"]["global_skipped"], MetricSum(m, "corvane_receiver_cpr_total", "result=\"skipped\""));
  // Each of the 10 positions ends in exactly one of the three outcomes. The split between them is
  // left open and only the sum is fixed. The values are converted first because json values cannot
  // be added directly.
  EXPECT_EQ(total["cpr"]["global_ok"].get<uint64_t>() + total["cpr"]["global_bad"].get<uint64_t>() +
                total["cpr"]["global_skipped"].get<uint64_t>(),
            10u);
  EXPECT_EQ(total["tracks"]["all"], MetricSum(m, "corvane_tracks_total"));
  EXPECT_EQ(total["tracks"]["all"], 3);
  EXPECT_EQ(total["tracks"]["single_message"], MetricSum(m, "corvane_tracks_single_message_total"));
  // The decoding thread did work; the CPU block has readsb's three names.
  for (const char* k : {"demod", "reader", "background"}) EXPECT_TRUE(total["cpu"][k].is_number_unsigned()) << k;

  done = true;
  p.Signal(SIGTERM);
  auto r = p.Wait(milliseconds(20000));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  ::close(consumer);
}

}  // namespace
}  // namespace corvane
