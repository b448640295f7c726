// The Beast output read back by our own parser and decoder: every merged
// frame of two receivers reaches a client that keeps up, frame for frame,
// while a client that stops reading is dropped.
#include "internal/output/beast_output.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/beast/parser.h"
#include "internal/beast/tcp.h"
#include "internal/client/beast_client.h"
#include "tests/support/test_receiver.h"
#include "internal/merger/merger.h"
#include "internal/modes/decoder.h"
#include "internal/modes/test_frames.h"
#include "tests/support/beast_writer.h"

namespace corvane::output {
namespace {

using namespace std::chrono_literals;
using client::testing::Conn;
using client::testing::Eventually;
using client::testing::kEventBound;
using client::testing::Listener;

// A connected socket to 127.0.0.1:port; a receive buffer of `rcvbuf` bytes
// when it is not 0 (set before connecting, so the window stays small).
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

// A client that reads the output as fast as it comes, with our parser.
class Reader {
 public:
  explicit Reader(uint16_t port) : stream_(Connect(port)) {
    thread_ = std::thread([this] {
      beast::Parser parser(stream_, "out");
      for (;;) {
        auto m = parser.ReadMessage();
        std::lock_guard lock(mu_);
        if (!m) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        frames_.push_back(std::move(*m));
        cv_.notify_all();
      }
    });
  }
  ~Reader() {
    stream_.Close();
    thread_.join();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kEventBound, [&] { return frames_.size() >= n || ended_; }) && frames_.size() >= n;
  }
  std::vector<beast::Message> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  beast::TcpStream stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<beast::Message> frames_;
  bool ended_ = false;
  std::thread thread_;
};

// True once the peer has closed: reads and drops what is buffered first.
bool SeesEndOfStream(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kEventBound;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

beast::Message MakeFrame(uint8_t type, uint64_t ts, uint8_t signal, const modes::testing::Bytes& payload) {
  beast::Message m;
  m.Type = type;
  m.Timestamp = ts;
  m.Signal = signal;
  m.Data = beast::Payload(payload);
  return m;
}

TEST(BeastOutputTest, EveryClientGetsEveryPublishedBatchInOrder) {
  BeastOutputOptions opts;
  opts.loopbackOnly = true;
  BeastOutput out(0, opts);
  ASSERT_FALSE(out.Start());
  ASSERT_NE(out.port(), 0);
  // Published before anyone listens: goes nowhere.
  const beast::Message early = MakeFrame('2', 1, 1, modes::testing::WithParity({0x5D, 0x11, 0x22, 0x33}));
  const beast::Message* earlyPtr = &early;
  out.Publish({&earlyPtr, 1});

  Reader a(out.port()), b(out.port());
  ASSERT_TRUE(Eventually([&] { return out.Stats().clients == 2; }));
  std::vector<beast::Message> sent;
  for (uint32_t i = 0; i < 300; ++i) {
    sent.push_back(
        MakeFrame('2', 0x1A0000000000 + i, static_cast<uint8_t>(i),
                  modes::testing::WithParity({0x5D, 0x1A, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)})));
  }
  for (size_t at = 0; at < sent.size(); at += 100) {
    std::vector<const beast::Message*> batch;
    for (size_t i = at; i < at + 100; ++i) batch.push_back(&sent[i]);
    out.Publish(batch);
  }
  for (Reader* r : {&a, &b}) {
    ASSERT_TRUE(r->WaitFor(sent.size()));
    const std::vector<beast::Message> got = r->Frames();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].Type, sent[i].Type);
      EXPECT_EQ(got[i].Timestamp, sent[i].Timestamp);
      EXPECT_EQ(got[i].Signal, sent[i].Signal);
      EXPECT_EQ(got[i].Data, sent[i].Data);
    }
  }
  const BeastOutputStats st = out.Stats();
  EXPECT_EQ(st.accepted, 2u);
  EXPECT_EQ(st.framesPublished, 301u);
  EXPECT_EQ(st.droppedSlow, 0u);
  out.Stop();
  EXPECT_TRUE(Eventually([&] { return a.ended() && b.ended(); }));
}

TEST(BeastOutputTest, StartFailsAtOnceOnAPortInUse) {
  Listener taken;
  BeastOutputOptions opts;
  opts.loopbackOnly = true;
  BeastOutput out(taken.port(), opts);
  common::Error err = out.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("bind"), std::string::npos) << err.message();
  out.Stop();
  BeastOutput never(-1);
  EXPECT_TRUE(never.Start());
}

// What one receiver sends in a round, and which of it must come out again.
struct Round {
  std::vector<uint8_t> bytes;
  std::vector<beast::Message> merged;
};

// Receiver `tag` (0xA0 or 0xB0 as the address's top byte): all-call replies
// and identifications that decode, between a Mode A/C reply and a squitter
// with a broken parity that must not come out.
Round MakeRound(uint8_t tag, int round, int count) {
  Round r;
  for (int i = 0; i < count; ++i) {
    const uint32_t icao = uint32_t{tag} << 16 | static_cast<uint32_t>(round * count + i);
    const uint64_t ts = (uint64_t{tag} << 40) | static_cast<uint64_t>(round) << 16 | static_cast<uint64_t>(i);
    const auto signal = static_cast<uint8_t>(i * 7 + round);
    modes::testing::Bytes payload;
    uint8_t type;
    if (i % 2 == 0) {
      payload = modes::testing::WithParity(
          {0x5D, static_cast<uint8_t>(icao >> 16), static_cast<uint8_t>(icao >> 8), static_cast<uint8_t>(icao)});
      type = '2';
    } else {
      payload = modes::testing::Squitter(icao, {0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0});
      type = '3';
    }
    corvane::testing::Append(r.bytes, corvane::testing::BeastFrame(type, ts, signal, payload));
    r.merged.push_back(MakeFrame(type, ts, signal, payload));
    if (i % 10 == 3) {
      modes::testing::Bytes broken = payload;
      broken[2] ^= 0x04;
      corvane::testing::Append(r.bytes, corvane::testing::BeastFrame(type, ts, signal, broken));
      corvane::testing::Append(r.bytes, corvane::testing::BeastFrame('1', ts, signal, {0x12, 0x34}));
    }
  }
  return r;
}

struct DropCase {
  const char* name;
  size_t maxQueuedBytes;
  std::chrono::milliseconds writeTimeout;
};

class StalledClientTest : public ::testing::TestWithParam<DropCase> {};

TEST_P(StalledClientTest, IsDroppedWhileTheOtherGetsEveryFrameOfBothReceivers) {
  const DropCase& c = GetParam();
  BeastOutputOptions opts;
  opts.loopbackOnly = true;
  opts.maxQueuedBytes = c.maxQueuedBytes;
  opts.writeTimeout = c.writeTimeout;
  opts.sendBuffer = 4096;
  BeastOutput out(0, opts);
  ASSERT_FALSE(out.Start());

  Reader keeper(out.port());
  const int staller = Connect(out.port(), 4096);
  ASSERT_GE(staller, 0);
  ASSERT_TRUE(Eventually([&] { return out.Stats().clients == 2; }));

  client::testing::Lines lines;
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
    o.console = lines.console();
    o.frames = &out;
    f->client = client::NewBeastClient(source, *merger, o);
    f->client->Start();
    f->conn = Conn(f->rx.Accept());
    ASSERT_TRUE(f->conn.ok());
    feeds.push_back(std::move(f));
  }

  // Rounds paced by the client that keeps up, both receivers sending at once.
  std::map<uint8_t, std::vector<beast::Message>> want;
  size_t total = 0;
  auto play = [&](int round) {
    std::vector<std::thread> senders;
    for (auto& f : feeds) {
      Round r = MakeRound(f->tag, round, 200);
      want[f->tag].insert(want[f->tag].end(), r.merged.begin(), r.merged.end());
      total += r.merged.size();
      senders.emplace_back([&f, bytes = std::move(r.bytes)] { EXPECT_TRUE(f->conn.Send(bytes)); });
    }
    for (auto& t : senders) t.join();
    return keeper.WaitFor(total);
  };
  int round = 0;
  for (; round < 30; ++round) ASSERT_TRUE(play(round)) << "round " << round;
  ASSERT_TRUE(Eventually([&] { return out.Stats().droppedSlow == 1; }));
  // The drop is counted before the session is gone from the client count.
  EXPECT_TRUE(Eventually([&] { return out.Stats().clients == 1; }));
  for (int i = 0; i < 5; ++i, ++round) ASSERT_TRUE(play(round)) << "round " << round;
  EXPECT_TRUE(SeesEndOfStream(staller));
  ::close(staller);

  // Split what came out by receiver (the address's top byte, as our decoder
  // reads it) and hold each against what that receiver sent.
  const std::vector<beast::Message> got = keeper.Frames();
  ASSERT_EQ(got.size(), total);
  modes::Decoder decoder;
  std::map<uint8_t, std::vector<beast::Message>> split;
  for (const beast::Message& m : got) {
    auto decoded = decoder.Decode(m.Data);
    ASSERT_TRUE(decoded) << decoded.error().message();
    split[static_cast<uint8_t>(decoded->ICAO24 >> 16)].push_back(m);
  }
  ASSERT_EQ(split.size(), 2u);
  for (auto& [tag, frames] : want) {
    SCOPED_TRACE(tag);
    const std::vector<beast::Message>& came = split[tag];
    ASSERT_EQ(came.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(came[i].Type, frames[i].Type) << i;
      ASSERT_EQ(came[i].Timestamp, frames[i].Timestamp) << i;
      ASSERT_EQ(came[i].Signal, frames[i].Signal) << i;
      ASSERT_EQ(came[i].Data, frames[i].Data) << i;
    }
  }
  for (auto& f : feeds) f->client->Stop();
  const BeastOutputStats st = out.Stats();
  EXPECT_EQ(st.framesPublished, total);
  EXPECT_EQ(st.accepted, 2u);
  EXPECT_GT(st.bytesSent, 0u);
  out.Stop();
}

INSTANTIATE_TEST_SUITE_P(Drops, StalledClientTest,
                         ::testing::Values(DropCase{"QueueOverflow", 64 << 10, 60s},
                                           DropCase{"WriteTimeout", 64 << 20, 300ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a client sends is read and thrown away up to a bound: the odd
// command stays harmless, a client that keeps sending is closed (reading a
// flood at full speed would cost a core), and the others go on.
TEST(BeastOutputTest, AClientThatKeepsSendingIsClosed) {
  BeastOutputOptions opts;
  opts.loopbackOnly = true;
  opts.maxClientBytes = 4096;
  BeastOutput out(0, opts);
  ASSERT_FALSE(out.Start());
  struct Case {
    const char* name;
    size_t bytes;
    bool closed;
  } cases[] = {
      {"a few bytes", 16, false},
      {"just the bound", 4096, false},
      {"past the bound", 4097, true},
      {"a flood", 4 << 20, true},
  };
  uint64_t chatty = 0;
  for (const Case& c : cases) {
    Reader reader(out.port());
    Conn talker(Connect(out.port()));
    ASSERT_TRUE(talker.ok()) << c.name;
    ASSERT_TRUE(Eventually([&] { return out.Stats().clients == 2; })) << c.name;
    // A flood meets a closed connection part way: what got through is enough.
    (void)talker.Send(std::vector<uint8_t>(c.bytes, 0x42));
    if (c.closed) {
      ++chatty;
      EXPECT_TRUE(talker.WaitPeerClosed()) << c.name;
      EXPECT_TRUE(Eventually([&] { return out.Stats().droppedChatty == chatty; })) << c.name;
    }
    // The quiet one gets frames all along; so does the talker while it may stay.
    const beast::Message f = MakeFrame('3', 7, 9, modes::testing::Hex("8D4840D6202CC371C32CE0576098"));
    const beast::Message* fp = &f;
    ASSERT_TRUE(Eventually([&] { return out.Stats().clients == (c.closed ? 1u : 2u); })) << c.name;
    out.Publish({&fp, 1});
    EXPECT_TRUE(reader.WaitFor(1)) << c.name;
    EXPECT_EQ(out.Stats().droppedChatty, chatty) << c.name;
    talker.Close();
    ASSERT_TRUE(Eventually([&] { return out.Stats().clients == 1; })) << c.name;
  }
  out.Stop();
}

}  // namespace
}  // namespace corvane::output
