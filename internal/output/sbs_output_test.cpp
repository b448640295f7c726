// The SBS output fed by real clients: a consumer that keeps up reads one
// line per merged frame of both receivers, in each receiver's order, while
// one that stops reading is dropped.
#include "internal/output/sbs_output.h"

#include <gtest/gtest.h>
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
#include "tests/support/loopback.h"
#include "tests/support/stalled_output.h"

namespace corvane::output {
namespace {

using namespace std::chrono_literals;
using client::testing::Conn;
using client::testing::Eventually;
using client::testing::kEventBound;
using client::testing::Listener;

// A consumer that reads lines as fast as they come.
class LineReader {
 public:
  // Starts a thread that receives until the connection ends and files complete lines under mu_.
  // `partial` belongs to that thread alone and needs no lock.
  explicit LineReader(uint16_t port) : fd_(corvane::testing::ConnectLoopback(port)) {
    thread_ = std::thread([this] {
      std::string partial;
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Taken after recv returns: holding it during the blocking call would stall WaitFor and
        // Lines until the next bytes arrive.
        std::lock_guard lock(mu_);
        if (n <= 0) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        partial.append(buf, static_cast<size_t>(n));
        size_t at;
        // A read can end anywhere, even between CR and LF. What follows the last line end stays in
        // `partial` for the next read: "a\r\nb" files "a" and keeps "b".
        while ((at = partial.find("\r\n")) != std::string::npos) {
          lines_.push_back(partial.substr(0, at));
          partial.erase(0, at + 2);
        }
        cv_.notify_all();
      }
    });
  }
  // The shutdown wakes a recv that is still blocked, without which the join would hang. The
  // descriptor is closed last, so its number cannot be reused while the thread still reads from
  // it.
  ~LineReader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Also wakes when the connection ends, so a dropped reader fails at once instead of after the
  // full time-out. The count is tested again because that wake-up may come with too few lines.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kEventBound, [&] { return lines_.size() >= n || ended_; }) && lines_.size() >= n;
  }
  // Returns a copy, since the thread may still be appending.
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

// Receiver `tag`'s round: all-call replies (MSG,8) and identifications
// (MSG,1) that decode, a squitter with a broken parity and a Mode A/C reply
// that must not come out, and an operational status that decodes but has
// no line. Returns the bytes and the addresses of the lines, in order.
std::pair<std::vector<uint8_t>, std::vector<std::string>> MakeRound(uint8_t tag, int round, int count) {
  std::vector<uint8_t> bytes;
  std::vector<std::string> want;
  for (int i = 0; i < count; ++i) {
    // The tag fills the top byte and a running number the low 16 bits, so addresses differ between
    // receivers and rounds: tag 0xA0, round 2, count 50, i = 3 gives 103, hence A00067. The number
    // must stay below 65536 or it would run into the tag.
    const uint32_t icao = uint32_t{tag} << 16 | static_cast<uint32_t>(round * count + i);
    const uint64_t ts = static_cast<uint64_t>(round) << 16 | static_cast<uint64_t>(i);
    modes::testing::Bytes payload = i % 2 == 0
                                        ? modes::testing::AllCall(icao)
                                        : modes::testing::Squitter(icao, {0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0});
    corvane::testing::Append(bytes, corvane::testing::BeastFrame(i % 2 == 0 ? '2' : '3', ts, 100, payload));
    // Just the start of the line, up to the flight ID; the times after it cannot be known in
    // advance.
    want.push_back(fmt::format("MSG,{},1,1,{:06X},1,", i % 2 == 0 ? 8 : 1, icao));
    // These indexes are odd, so `payload` is a squitter here, and flipping one bit of its address
    // breaks the parity. A count of 50 gives five such places: 3, 13, 23, 33 and 43.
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

class SbsStalledClientTest : public ::testing::TestWithParam<corvane::testing::DropCase> {};

TEST_P(SbsStalledClientTest, IsDroppedWhileTheOtherReadsALineForEveryMergedFrame) {
  const corvane::testing::DropCase& c = GetParam();
  SbsOutputOptions opts;
  opts.loopbackOnly = true;
  opts.maxQueuedBytes = c.max_queued_bytes;
  opts.writeTimeout = c.write_timeout;
  opts.sendBuffer = 4096;
  SbsOutput out("", 0, opts);
  // An Error is true when it holds a failure, so success is asserted as false.
  ASSERT_FALSE(out.Start());
  ASSERT_NE(out.port(), 0);

  LineReader keeper(out.port());
  const int staller = corvane::testing::ConnectLoopback(out.port(), 4096);
  ASSERT_GE(staller, 0);
  // Both must be registered before the first frame is published; a client that joined later would
  // miss lines, and the keeper could not reach the expected total.
  ASSERT_TRUE(Eventually([&] { return out.Stats().clients == 2; }));
  // Declared after `out`, so an early return destroys the publishers before the sink they write
  // to.
  corvane::testing::TwoReceivers receivers;
  ASSERT_TRUE(receivers.Start([&](client::ClientOptions& o) { o.records = &out; }));

  std::map<std::string, std::vector<std::string>> want;  // by the address's top digits
  size_t total = 0, published = 0;
  auto play = [&](int round) {
    // Small rounds: the keeper reads each before the next, so its queue never
    // nears the bound however late its thread runs; the staller's grows.
    receivers.Send([&](uint8_t tag) {
      auto [bytes, lines] = MakeRound(tag, round, 50);
      std::vector<std::string>& w = want[fmt::format("{:02X}", tag)];
      w.insert(w.end(), lines.begin(), lines.end());
      total += lines.size();
      // With 50 lines this adds 5, one for each index that ends in 3; the sum holds for counts
      // that are multiples of ten. The broken squitters and Mode A/C replies are not merged and so
      // not counted.
      published += lines.size() + lines.size() / 10;  // and the status messages without a line
      return std::move(bytes);
    });
    return keeper.WaitFor(total);
  };
  corvane::testing::PlayUntilTheStallerIsDropped(
      play, [&] { return out.Stats().droppedSlow; }, [&] { return out.Stats().clients; }, staller);
  ::close(staller);
  // A fatal assertion inside a helper returns from that helper alone, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;

  const std::vector<std::string> got = keeper.Lines();
  ASSERT_EQ(got.size(), total);
  std::map<std::string, std::vector<std::string>> split;
  for (const std::string& line : got) {
    ASSERT_EQ(std::count(line.begin(), line.end(), ','), 21) << line;
    // "MSG,8,1,1," is 10 characters long, so the two after it are the address's top digits, the
    // receiver's tag. The text kept is 19 characters, the same length as the prefixes from
    // MakeRound.
    split[line.substr(10, 2)].push_back(line.substr(0, std::string("MSG,8,1,1,A00000,1,").size()));
  }
  ASSERT_EQ(split.size(), 2u);
  // Lines of the two receivers may interleave in any way, so the order is compared per receiver.
  for (auto& [tag, lines] : want) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(split[tag], lines);
  }
  // Stopped before the counters are read, so that no frame is published between the checks.
  receivers.Stop();
  const SbsOutputStats st = out.Stats();
  EXPECT_EQ(st.framesPublished, published);
  EXPECT_EQ(st.accepted, 2u);
  EXPECT_GT(st.bytesSent, 0u);
  out.Stop();
  EXPECT_TRUE(Eventually([&] { return keeper.ended(); }));
}

INSTANTIATE_TEST_SUITE_P(Drops, SbsStalledClientTest, corvane::testing::DropCases(), corvane::testing::DropCaseName);

// Three ways to fail: a port that `taken` already holds, a port number out of range, and a name
// under .invalid, a domain reserved so that it does not resolve.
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
  // The frame points at locals, which is enough here because the line is formatted before
  // PublishRecords returns.
  out.PublishRecords({&f, 1});
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_EQ(r.Lines()[0].substr(0, 19), "MSG,8,1,1,123456,1,");
  out.Stop();
}

}  // namespace
}  // namespace corvane::output
