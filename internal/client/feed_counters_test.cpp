// The feed counters of a client and the frames it hands to a FrameSink.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/beast/message.h"
#include "internal/client/beast_client.h"
#include "internal/client/frame_sink.h"
#include "internal/client/multi_source_client.h"
#include "tests/support/test_receiver.h"
#include "internal/merger/merger.h"
#include "tests/support/beast_writer.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using namespace corvane::client::testing;
using corvane::testing::Append;
using corvane::testing::FromHex;

// Keeps a copy of every published frame.
class RecordingSink final : public FrameSink {
 public:
  // Copies the messages themselves rather than the pointers, so a test can look at them after the
  // call has returned.
  void Publish(std::span<const beast::Message* const> frames) override {
    std::lock_guard lock(mu_);
    for (const beast::Message* m : frames) frames_.push_back(*m);
  }
  // Returns a copy made under the lock, so the caller can walk it without holding mu_ even if
  // another thread publishes meanwhile.
  std::vector<beast::Message> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<beast::Message> frames_;
};

// The name is derived from the ID but differs from it, so a status that mixed up the two fields
// would fail the checks.
std::shared_ptr<merger::SourceConfig> MakeSource(const std::string& id, uint16_t port) {
  auto s = std::make_shared<merger::SourceConfig>();
  s->ID = id;
  s->Name = "Name of " + id;
  s->Host = "127.0.0.1";
  s->Port = port;
  return s;
}

// The sink is kept as a plain pointer and must outlive the client; the test that passes one
// declares it before the client, so it is destroyed later. The 1ms pauses keep reconnecting quick.
ClientOptions QuietOptions(Lines& lines, FrameSink* sink = nullptr) {
  ClientOptions o;
  o.console = lines.console();
  o.timings.brokenPause = 1ms;
  o.timings.reconnectDelay = 1ms;
  o.timings.maxReconnect = 1ms;
  o.frames = sink;
  return o;
}

TEST(FeedCountersTest, CountsEveryFrameByOutcomeAndPublishesOnlyMergedOnes) {
  Lines lines;
  RecordingSink sink;
  auto merger = merger::NewMerger();
  Listener rx;
  auto source = MakeSource("rx1", rx.port());
  merger->AddSource(*source);
  auto client = NewBeastClient(source, *merger, QuietOptions(lines, &sink));
  client->Start();
  Conn conn(rx.Accept());
  ASSERT_TRUE(conn.ok());

  // One flipped bit past the first byte leaves format and length intact, so only the parity can be
  // wrong.
  std::vector<uint8_t> badParity = FromHex(kIdent4840D6);
  badParity[7] ^= 0x40;
  struct Sent {
    uint64_t ts;
    uint8_t signal;
    const char* hex;
  };
  // 0x1A is the Beast escape byte and is doubled on the wire, so the first entry also checks that
  // timestamp and signal are unescaped.
  const std::vector<Sent> good = {
      {0x1A1A1A, 0x1A, kIdent4840D6}, {0x000002, 0x80, kPosition40621D}, {0x000003, 0x00, kVelocity485020}};
  std::vector<uint8_t> bytes;
  // Refused frames sit between good ones, so a refusal that upset the following frame would show.
  Append(bytes, LongFrame(good[0].hex, good[0].signal, good[0].ts));
  Append(bytes, ModeACFrame());
  Append(bytes, corvane::testing::BeastFrame('3', 9, 0x20, badParity));
  Append(bytes, LongFrame(good[1].hex, good[1].signal, good[1].ts));
  Append(bytes, ModeACFrame(7));
  Append(bytes, LongFrame(good[2].hex, good[2].signal, good[2].ts));
  ASSERT_TRUE(conn.Send(bytes));
  // The third good frame is also the last one sent, so the five before it have been handled by the
  // time the counts are read.
  ASSERT_TRUE(Eventually([&] { return client->Status().FramesMerged >= 3; }));

  const FeedStatus st = client->Status();
  EXPECT_EQ(st.ID, "rx1");
  EXPECT_EQ(st.Name, "Name of rx1");
  // 3 merged + 2 too short + 1 bad parity = 6 received.
  EXPECT_EQ(st.FramesReceived, 6u);
  EXPECT_EQ(st.FramesMerged, 3u);
  EXPECT_EQ(st.DroppedTooShort, 2u);
  EXPECT_EQ(st.DroppedParity, 1u);
  EXPECT_EQ(st.Reconnects, 0u);
  EXPECT_EQ(st.ConnectFailures, 0u);
  EXPECT_TRUE(st.Up);

  const std::vector<beast::Message> out = sink.Frames();
  // Must stop the test on a mismatch, since the loop indexes out by the size of good.
  ASSERT_EQ(out.size(), good.size());
  for (size_t i = 0; i < good.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].Type, '3');
    EXPECT_EQ(out[i].Timestamp, good[i].ts);
    EXPECT_EQ(out[i].Signal, good[i].signal);
    EXPECT_EQ(std::vector<uint8_t>(out[i].Data.begin(), out[i].Data.end()), FromHex(good[i].hex));
    EXPECT_EQ(out[i].SourceID(), "rx1");
  }
  client->Stop();
  EXPECT_FALSE(client->Status().Up);
}

TEST(FeedCountersTest, ReconnectsAndFailuresAreCountedAndUpFollowsTheConnection) {
  Lines lines;
  ScriptedWait wait(/*gated=*/true);  // each pause lasts until the test releases it
  auto merger = merger::NewMerger();
  // Held by pointer so that the test can destroy the listener midway.
  auto rx = std::make_unique<Listener>();
  auto source = MakeSource("rx1", rx->port());
  merger->AddSource(*source);
  ClientOptions o = QuietOptions(lines);
  o.wait = wait.func();
  auto client = NewBeastClient(source, *merger, o);
  client->Start();

  // Three connections, each closed by the receiver at once.
  for (size_t i = 0; i < 3; ++i) {
    Conn conn(rx->Accept());
    ASSERT_TRUE(conn.ok());
    // Accept may return before the client has noted its connection, hence the polling.
    ASSERT_TRUE(Eventually([&] { return client->Status().Up; }));
    EXPECT_EQ(client->Status().Reconnects, i);
    conn.Close();
    // The client is held in this pause until Release, so Up cannot turn true again before it is
    // checked.
    ASSERT_TRUE(wait.WaitForWaits(i + 1));  // the pause after the broken connection
    EXPECT_FALSE(client->Status().Up);
    // Must come before Release, or the client could connect a fourth time.
    if (i == 2) rx.reset();  // from now on nothing listens: attempts fail
    wait.Release();
  }
  for (uint64_t failures = 1; failures <= 2; ++failures) {
    // Three waits followed the broken connections, so the failed attempts are waits 4 and 5.
    ASSERT_TRUE(wait.WaitForWaits(3 + failures));  // the wait after a failed attempt
    EXPECT_EQ(client->Status().ConnectFailures, failures);
    wait.Release();
  }
  EXPECT_FALSE(client->Status().Up);
  client->Stop();
  // Three connects less the first give 2; failed attempts add nothing.
  EXPECT_EQ(client->Status().Reconnects, 2u);
}

TEST(FeedCountersTest, MultiSourceClientListsEveryFeedInTheOrderAdded) {
  Lines lines;
  auto merger = merger::NewMerger();
  MultiSourceOptions opts;
  opts.client = QuietOptions(lines);
  auto multi = NewMultiSourceClient(*merger, opts);
  EXPECT_TRUE(multi->Feeds().empty());
  // Added as "b" then "a", so a list sorted by ID would fail.
  multi->AddSource(MakeSource("b", FreePort()));
  multi->AddSource(MakeSource("a", FreePort()));
  const std::vector<FeedStatus> feeds = multi->Feeds();
  ASSERT_EQ(feeds.size(), 2u);
  EXPECT_EQ(feeds[0].ID, "b");
  EXPECT_EQ(feeds[1].ID, "a");
  EXPECT_EQ(feeds[1].Name, "Name of a");
  // Start is not called in this test; a feed is listed with zero counts all the same.
  EXPECT_EQ(feeds[0].FramesReceived, 0u);
  EXPECT_FALSE(feeds[0].Up);
}

}  // namespace
}  // namespace corvane::client
