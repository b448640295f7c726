// The SBS output fed by real clients: a consumer that keeps up reads one
// line per merged frame of both receivers, in each receiver's order, while
// one that stops reading is dropped.
#include "internal/output/sbs_output.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/client/beast_client.h"
#include "tests/support/test_receiver.h"
#include "internal/merger/merger.h"
#include "internal/modes/test_frames.h"
#include "tests/support/beast_writer.h"

namespace corvane::output {
namespace {

using namespace std::chrono_literals;
using client::testing::Conn;
using client::testing::Eventually;
using client::testing::kEventBound;
using client::testing::Listener;

int Connect(uint16_t port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A consumer that reads lines as fast as they come.
class LineReader {
 public:
  explicit LineReader(uint16_t port) : fd_(Connect(port)) {
    thread_ = std::thread([this] {
      std::string partial;
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        std::lock_guard lock(mu_);
        if (n <= 0) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        partial.append(buf, static_cast<size_t>(n));
        size_t at;
        while ((at = partial.find("\r\n")) != std::string::npos) {
          lines_.push_back(partial.substr(0, at));
          partial.erase(0, at + 2);
        }
        cv_.notify_all();
      }
    });
  }
  ~LineReader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kEventBound, [&] { return lines_.size() >= n || ended_; }) && lines_.size() >= n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread thread_;
};

bool SeesEndOfStream(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kEventBound;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// Receiver `tag`'s round: all-call replies (MSG,8) and identifications
// (MSG,1) that decode, a squitter with a broken parity and a Mode A/C reply
// that must not come out, and an operational status that decodes but has
// no line. Returns the bytes and the addresses of the lines, in order.
std::pair<std::vector<uint8_t>, std::vector<std::string>> MakeRound(uint8_t tag, int round, int count) {
  std::vector<uint8_t> bytes;
  std::vector<std::string> want;
  for (int i = 0; i < count; ++i) {
    const uint32_t icao = uint32_t{tag} << 16 | static_cast<uint32_t>(round * count + i);
    const uint64_t ts = static_cast<uint64_t>(round) << 16 | static_cast<uint64_t>(i);
    modes::testing::Bytes payload = i % 2 == 0
                                        ? modes::testing::AllCall(icao)
                                        : modes::testing::Squitter(icao, {0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0});
    corvane::testing::Append(bytes, corvane::testing::BeastFrame(i % 2 == 0 ? '2' : '3', ts, 100, payload));
    want.push_back(fmt::format("MSG,{},1,1,{:06X},1,", i % 2 == 0 ? 8 : 1, icao));
    if (i % 10 == 3) {
      modes::testing::Bytes broken = payload;
      broken[2] ^= 0x04;
      corvane::testing::Append(bytes, corvane::testing::BeastFrame('3', ts, 100, broken));
      corvane::testing::Append(bytes, corvane::testing::BeastFrame('1', ts, 100, {0x12, 0x34}));
      corvane::testing::Append(
          bytes,
          corvane::testing::BeastFrame('3', ts, 100, modes::testing::Squitter(icao, modes::testing::ME({{1, 5, 31}}))));
    }
  }
  return {std::move(bytes), std::move(want)};
}

struct DropCase {
  const char* name;
  size_t maxQueuedBytes;
  std::chrono::milliseconds writeTimeout;
};

class SbsStalledClientTest : public ::testing::TestWithParam<DropCase> {};

TEST_P(SbsStalledClientTest, IsDroppedWhileTheOtherReadsALineForEveryMergedFrame) {
  const DropCase& c = GetParam();
  SbsOutputOptions opts;
  opts.loopbackOnly = true;
  opts.maxQueuedBytes = c.maxQueuedBytes;
  opts.writeTimeout = c.writeTimeout;
  opts.sendBuffer = 4096;
  SbsOutput out("", 0, opts);
  ASSERT_FALSE(out.Start());
  ASSERT_NE(out.port(), 0);

  LineReader keeper(out.port());
  const int staller = Connect(out.port(), 4096);
  ASSERT_GE(staller, 0);
  ASSERT_TRUE(Eventually([&] { return out.Stats().clients == 2; }));

  client::testing::Lines console;
  auto merger = merger::NewMerger();
  struct Feed {
    uint8_t tag;
    Listener rx;
    std::unique_ptr<client::BeastClient> client;
    Conn conn;
  };
  std::vector<std::unique_ptr<Feed>> feeds;
  for (uint8_t tag : {uint8_t{0xA0}, uint8_t{0xB0}}) {
    auto f = std::make_unique<Feed>();
    f->tag = tag;
    auto source = std::make_shared<merger::SourceConfig>();
    source->ID = tag == 0xA0 ? "a" : "b";
    source->Host = "127.0.0.1";
    source->Port = f->rx.port();
    merger->AddSource(*source);
    client::ClientOptions o;
    o.console = console.console();
    o.records = &out;
    f->client = client::NewBeastClient(source, *merger, o);
    f->client->Start();
    f->conn = Conn(f->rx.Accept());
    ASSERT_TRUE(f->conn.ok());
    feeds.push_back(std::move(f));
  }

  std::map<std::string, std::vector<std::string>> want;  // by the address's top digits
  size_t total = 0, published = 0;
  auto play = [&](int round) {
    std::vector<std::thread> senders;
    for (auto& f : feeds) {
      // Small rounds: the keeper reads each before the next, so its queue never
      // nears the bound however late its thread runs; the staller's grows.
      auto [bytes, lines] = MakeRound(f->tag, round, 50);
      std::vector<std::string>& w = want[fmt::format("{:02X}", f->tag)];
      w.insert(w.end(), lines.begin(), lines.end());
      total += lines.size();
      published += lines.size() + lines.size() / 10;  // and the status messages without a line
      senders.emplace_back([&f, b = std::move(bytes)] { EXPECT_TRUE(f->conn.Send(b)); });
    }
    for (auto& t : senders) t.join();
    return keeper.WaitFor(total);
  };
  int round = 0;
  for (; round < 30; ++round) ASSERT_TRUE(play(round)) << "round " << round;
  ASSERT_TRUE(Eventually([&] { return out.Stats().droppedSlow == 1; }));
  EXPECT_TRUE(Eventually([&] { return out.Stats().clients == 1; }));
  for (int i = 0; i < 5; ++i, ++round) ASSERT_TRUE(play(round)) << "round " << round;
  EXPECT_TRUE(SeesEndOfStream(staller));
  ::close(staller);

  const std::vector<std::string> got = keeper.Lines();
  ASSERT_EQ(got.size(), total);
  std::map<std::string, std::vector<std::string>> split;
  for (const std::string& line : got) {
    ASSERT_EQ(std::count(line.begin(), line.end(), ','), 21) << line;
    split[line.substr(10, 2)].push_back(line.substr(0, std::string("MSG,8,1,1,A00000,1,").size()));
  }
  ASSERT_EQ(split.size(), 2u);
  for (auto& [tag, lines] : want) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(split[tag], lines);
  }
  for (auto& f : feeds) f->client->Stop();
  const SbsOutputStats st = out.Stats();
  EXPECT_EQ(st.framesPublished, published);
  EXPECT_EQ(st.accepted, 2u);
  EXPECT_GT(st.bytesSent, 0u);
  out.Stop();
  EXPECT_TRUE(Eventually([&] { return keeper.ended(); }));
}

INSTANTIATE_TEST_SUITE_P(Drops, SbsStalledClientTest,
                         ::testing::Values(DropCase{"QueueOverflow", 64 << 10, 60s},
                                           DropCase{"WriteTimeout", 64 << 20, 300ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SbsOutputTest, StartFailsAtOnceOnAPortInUseOrAHostItCannotHave) {
  Listener taken;
  SbsOutput busy("127.0.0.1", taken.port());
  common::Error err = busy.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("bind"), std::string::npos) << err.message();
  SbsOutput never("", -1);
  EXPECT_TRUE(never.Start());
  SbsOutput nowhere("host.invalid", 0);
  EXPECT_TRUE(nowhere.Start());
}

TEST(SbsOutputTest, ListensOnTheHostItIsGiven) {
  SbsOutput out("127.0.0.1", 0);
  ASSERT_FALSE(out.Start());
  LineReader r(out.port());
  ASSERT_TRUE(Eventually([&] { return out.Stats().clients == 1; }));
  beast::Message m;
  m.Data = beast::Payload(modes::testing::AllCall(0x123456));
  m.ReceivedAt = common::Time::Now();
  modes::Aircraft a;
  a.ICAO24 = 0x123456;
  const client::MergedFrame f{&m, &a};
  out.PublishRecords({&f, 1});
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_EQ(r.Lines()[0].substr(0, 19), "MSG,8,1,1,123456,1,");
  out.Stop();
}

}  // namespace
}  // namespace corvane::output
