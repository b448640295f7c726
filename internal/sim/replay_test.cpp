// Replay pacing from the 12 MHz timestamps, the recording loader on a real
// capture, and the faults that a stream can be given.
#include "internal/sim/replay.h"

#include <gtest/gtest.h>

#include "internal/beast/crc.h"
#include "internal/beast/parser.h"
#include "internal/beast/stream.h"
#include "internal/sim/encoder.h"
#include "internal/sim/faults.h"
#include "internal/sim/framing.h"

namespace corvane::sim {
namespace {

// ReplayOffsets reads nothing but the timestamp, so these frames carry no payload.
std::vector<beast::Message> Stamps(const std::vector<uint64_t>& ts) {
  std::vector<beast::Message> out;
  for (uint64_t t : ts) {
    beast::Message m;
    m.Type = beast::kTypeModeSShort;
    m.Timestamp = t;
    out.push_back(m);
  }
  return out;
}

TEST(ReplayOffsetsTest, TimingFromTimestamps) {
  constexpr uint64_t s = kTicksPerSecond;
  constexpr uint64_t wrap = uint64_t{1} << 48;
  // In the wrap case the stamps differ by s/2 modulo 2^48, which is 0.5 s. In the long break 999 s
  // exceeds the 60 s limit and counts as 1 s, yet the reference still moves to 1000 * s, so the
  // next frame adds its true 1 s and lands on 2. Leading zero stamps stay at 0 and the first real
  // stamp becomes the reference.
  struct Case {
    const char* name;
    std::vector<uint64_t> ts;
    std::vector<double> want;
  } cases[] = {
      {"steady", {5 * s, 5 * s + s / 2, 7 * s}, {0, 0.5, 2}},
      {"step back sends at once", {10 * s, 11 * s, 10 * s + s / 2, 12 * s}, {0, 1, 1, 2}},
      {"counter wraps", {wrap - s / 4, s / 4}, {0, 0.5}},
      {"MLAT and zero stamps send at once", {3 * s, beast::kMLATTimestamp, 0, 4 * s}, {0, 0, 0, 1}},
      {"a long break becomes one second", {s, 1000 * s, 1001 * s}, {0, 1, 2}},
      {"leading zero stamps", {0, 0, 2 * s, 3 * s}, {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    const auto got = ReplayOffsets(Stamps(c.ts));
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-9) << c.name << " frame " << i;
  }
}

TEST(ReplayTest, LoadsARealCaptureAndServesItBack) {
  const std::string path = std::string(CORVANE_REAL_DATA) + "/ulss7_2018_dedup.beast";
  auto rec = LoadRecording(path);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->frames.size(), 6977u);
  EXPECT_NEAR(rec->offsets.back(), 60.9, 0.5);
  // Offsets are a running sum of non-negative steps, so they may repeat but must not fall.
  for (size_t i = 1; i < rec->offsets.size(); ++i) ASSERT_GE(rec->offsets[i], rec->offsets[i - 1]);

  // Two passes through the source reproduce the frames, in order, twice.
  auto shared = std::make_shared<const Recording>(std::move(*rec));
  RecordingSource source(shared, /*loop=*/true, {}, 1, 1000);
  std::string bytes;
  // 6977 frames at 1000 a chunk take six full chunks and one of 977, so 14 calls make exactly two
  // passes.
  for (int i = 0; i < 14; ++i) bytes += *source.Next();
  beast::MemoryStream stream(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  beast::Parser parser(stream, "test", beast::ReaderMode::kDump);
  for (int pass = 0; pass < 2; ++pass) {
    for (const beast::Message& want : shared->frames) {
      auto got = parser.ReadMessage();
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(got->Timestamp, want.Timestamp);
      ASSERT_EQ(got->Signal, want.Signal);
      ASSERT_EQ(got->Data, want.Data);
    }
  }
  // At 5000 a chunk the first call yields 5000 frames and the second the other 1977; without
  // looping the third returns null.
  RecordingSource once(shared, /*loop=*/false, {}, 1, 5000);
  EXPECT_NE(once.Next(), nullptr);
  EXPECT_NE(once.Next(), nullptr);
  EXPECT_EQ(once.Next(), nullptr);
}

TEST(ReplayTest, MissingFileIsAnError) { EXPECT_FALSE(LoadRecording("/nonexistent/x.beast").ok()); }

// Frames through a fault injector, read back by the parser.
struct FaultRun {
  // Frames the parser returned, damaged or not.
  int frames = 0;
  // Frames whose payload equals the one sent.
  int clean = 0;
};

// Sends the same payload n times with stamps rising from 1000, so one comparison tells a damaged
// frame from a whole one. The fixed injector seed makes a run repeatable. Reading stops at the
// first parser error, the end of the stream included.
FaultRun RunFaults(const FaultConfig& cfg, int n) {
  FaultInjector inj(cfg, 99);
  std::string bytes;
  const beast::Payload p = EncodeIdentification(0x4CA2D6, 5, {.type_code = 4, .category = 3, .callsign = "BAW123"});
  for (int i = 0; i < n; ++i) inj.AppendFrame(bytes, FrameType(p.size()), 1000 + i, 50, p);
  beast::MemoryStream stream(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  beast::Parser parser(stream, "test", beast::ReaderMode::kDump);
  FaultRun run;
  for (;;) {
    auto m = parser.ReadMessage();
    if (!m) break;
    ++run.frames;
    if (m->Data == p) ++run.clean;
  }
  return run;
}

TEST(FaultsTest, FractionsOfFramesAreDamaged) {
  const FaultRun none = RunFaults({}, 2000);
  EXPECT_EQ(none.clean, 2000);
  const FaultRun corrupt = RunFaults({.corrupt = 0.1}, 2000);
  // Corruption must leave the framing intact: the parser still finds 2000 frames and only their
  // content differs.
  EXPECT_EQ(corrupt.frames, 2000);
  // One frame in ten damaged leaves 1800 on average, with a standard deviation of about 13, so 60
  // is a wide margin.
  EXPECT_NEAR(corrupt.clean, 1800, 60);
  const FaultRun cut = RunFaults({.cut = 0.1}, 2000);
  // About 200 frames are cut. Even if each took a neighbour with it, some 1600 would remain, so
  // the lower bound of 1500 fails only when the reader stays out of step for longer.
  EXPECT_LT(cut.clean, 1900);
  EXPECT_GT(cut.clean, 1500) << "the reader falls back into step after a cut frame";
}

TEST(FaultsTest, CorruptedFramesFailTheirParity) {
  FaultInjector inj({.corrupt = 1.0}, 3);
  const beast::Payload p = EncodeVelocity(0x4CA2D6, 5, {.ground_speed_kt = 300, .track_deg = 10});
  for (int i = 0; i < 200; ++i) {
    std::string bytes;
    inj.AppendFrame(bytes, FrameType(p.size()), 1, 50, p);
    beast::MemoryStream stream(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    beast::Parser parser(stream, "test", beast::ReaderMode::kDump);
    auto m = parser.ReadMessage();
    ASSERT_TRUE(m.ok());
    const std::span<const uint8_t> d = m->Data;
    // A long Mode S frame has 14 bytes: 11 of content, then 24 bits of parity, highest byte first.
    const uint32_t parity = uint32_t{d[11]} << 16 | uint32_t{d[12]} << 8 | d[13];
    EXPECT_NE(beast::ModeSChecksum(d.first(11)), parity);
  }
  EXPECT_EQ(inj.corrupted(), 200u);
}

}  // namespace
}  // namespace corvane::sim
