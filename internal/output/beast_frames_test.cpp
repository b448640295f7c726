// Beast framing read back by our own parser.
#include "internal/output/beast_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/beast/parser.h"
#include "internal/beast/stream.h"
#include "tests/support/beast_writer.h"

namespace corvane::output {
namespace {

using corvane::testing::FromHex;

// Builds a message from plain values, with the payload given as hex text.
beast::Message Frame(uint8_t type, uint64_t ts, uint8_t signal, const std::string& hex) {
  beast::Message m;
  m.Type = type;
  m.Timestamp = ts;
  m.Signal = signal;
  m.Data = beast::Payload(FromHex(hex));
  return m;
}

struct FrameCase {
  const char* name;
  beast::Message frame;
};

TEST(BeastFramesTest, ParserReadsBackEveryFieldIncludingEscapedBytes) {
  const std::vector<FrameCase> cases = {
      {"long", Frame('3', 0x0102030405, 0x80, "8D4840D6202CC371C32CE0576098")},
      {"short", Frame('2', 0x123456, 0x44, "5D4840D6E3E8F1")},
      {"mode A/C", Frame('1', 0x42, 0x00, "1234")},
      {"0x1A in the timestamp", Frame('3', 0x1A1A1A1A1A1A, 0x10, "8D4840D6202CC371C32CE0576098")},
      {"0x1A as signal", Frame('2', 7, 0x1A, "5D4840D6E3E8F1")},
      {"0x1A in the payload", Frame('3', 9, 0xFF, "8D1A1A1A202CC371C32CE057601A")},
      {"largest timestamp", Frame('3', 0xFFFFFFFFFFFF, 0xFF, "8D4840D6202CC371C32CE0576098")},
  };
  // Collects all frames back to back, so the parser has to find each boundary itself.
  std::string all;
  std::vector<const beast::Message*> ptrs;
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string one;
    AppendBeastFrame(one, c.frame);
    // The expected bytes come from the separate test writer, so an error shared by encoder and
    // parser would still show.
    std::vector<uint8_t> want =
        corvane::testing::BeastFrame(c.frame.Type, c.frame.Timestamp, c.frame.Signal,
                                     std::vector<uint8_t>(c.frame.Data.begin(), c.frame.Data.end()));
    EXPECT_EQ(std::vector<uint8_t>(one.begin(), one.end()), want);
    EXPECT_LE(one.size(), kMaxBeastFrame);
    // Points into cases, which is const and outlives both uses of the list.
    ptrs.push_back(&c.frame);
  }
  AppendBeastFrames(all, ptrs);

  beast::MemoryStream stream(std::vector<uint8_t>(all.begin(), all.end()));
  beast::Parser parser(stream, "out");
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parser.ReadMessage();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Type, c.frame.Type);
    EXPECT_EQ(got->Timestamp, c.frame.Timestamp);
    EXPECT_EQ(got->Signal, c.frame.Signal);
    EXPECT_EQ(got->Data, c.frame.Data);
  }
  // Reading once more must report the end of the stream, which shows that the encoder left no
  // stray bytes after the last frame.
  auto end = parser.ReadMessage();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), common::ErrorKind::kEndOfStream);
}

// Reaches the upper bound exactly: 22 bytes follow the marker (type, 6 of timestamp, signal, 14 of
// payload) and each is doubled, giving 1 + 2 * 22 = 45. The result is compared as raw bytes and
// not parsed back.
TEST(BeastFramesTest, MarkerBytesEverywhereGiveTheLongestFrame) {
  const beast::Message m = Frame(0x1A, 0x1A1A1A1A1A1A, 0x1A, "1A1A1A1A1A1A1A1A1A1A1A1A1A1A");
  std::string out;
  AppendBeastFrame(out, m);
  EXPECT_EQ(out.size(), kMaxBeastFrame);
  EXPECT_EQ(out, std::string(kMaxBeastFrame, '\x1A'));
}

}  // namespace
}  // namespace corvane::output
