// The Beast output read back by our own parser and decoder: every merged
// frame of two receivers reaches a client that keeps up, frame for frame,
// while a client that stops reading is dropped.
#include "internal/output/beast_output.h"

#include <gtest/gtest.h>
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
#include "tests/support/loopback.h"
#include "tests/support/stalled_output.h"

namespace corvane::output {
namespace {

using namespace std::chrono_literals;
using client::testing::Conn;
using client::testing::Eventually;
using client::testing::kEventBound;
using client::testing::Listener;

// A client that reads the output as fast as it comes, with our parser.
class Reader {
 public:
  explicit Reader(uint16_t port) : stream_(corvane::testing::ConnectLoopback(port)) {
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

class StalledClientTest : public ::testing::TestWithParam<corvane::testing::DropCase> {};

TEST_P(StalledClientTest, IsDroppedWhileTheOtherGetsEveryFrameOfBothReceivers) {
  const corvane::testing::DropCase& c = GetParam();
  BeastOutputOptions opts;
  opts.loopbackOnly = true;
  opts.maxQueuedBytes = c.max_queued_bytes;
  opts.writeTimeout = c.write_timeout;
  opts.sendBuffer = 4096;
  BeastOutput out(0, opts);
  ASSERT_FALSE(out.Start());

  Reader keeper(out.port());
  const int staller = corvane::testing::ConnectLoopback(out.port(), 4096);
  ASSERT_GE(staller, 0);
  ASSERT_TRUE(Eventually([&] { return out.Stats().clients == 2; }));
  corvane::testing::TwoReceivers receivers;
  ASSERT_TRUE(receivers.Start([&](client::ClientOptions& o) { o.frames = &out; }));

  // Rounds paced by the client that keeps up, both receivers sending at once.
  std::map<uint8_t, std::vector<beast::Message>> want;
  size_t total = 0;
  auto play = [&](int round) {
    receivers.Send([&](uint8_t tag) {
      Round r = MakeRound(tag, round, 200);
      want[tag].insert(want[tag].end(), r.merged.begin(), r.merged.end());
      total += r.merged.size();
      return std::move(r.bytes);
    });
    return keeper.WaitFor(total);
  };
  corvane::testing::PlayUntilTheStallerIsDropped(
      play, [&] { return out.Stats().droppedSlow; }, [&] { return out.Stats().clients; }, staller);
  ::close(staller);
  if (HasFatalFailure()) return;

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
  receivers.Stop();
  const BeastOutputStats st = out.Stats();
  EXPECT_EQ(st.framesPublished, total);
  EXPECT_EQ(st.accepted, 2u);
  EXPECT_GT(st.bytesSent, 0u);
  out.Stop();
}

INSTANTIATE_TEST_SUITE_P(Drops, StalledClientTest, corvane::testing::DropCases(), corvane::testing::DropCaseName);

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
    Conn talker(corvane::testing::ConnectLoopback(out.port()));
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
