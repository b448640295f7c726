// The decoder's count of refused frames, by reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/modes/decoder.h"
#include "internal/modes/test_frames.h"

namespace corvane::modes {
namespace {

using testing::Bytes;
using testing::Hex;

// One row: a frame and the exact counts it must leave. Zeros matter as much as ones, since a
// refusal filed under the wrong reason fails both checks.
struct DropCase {
  std::string name;
  Bytes frame;
  uint64_t tooShort;
  uint64_t parity;
};

TEST(DecoderDropsTest, EachRefusalCountsOnceUnderItsReason) {
  Bytes flipped = Hex("8D4840D6202CC371C32CE0576098");
  // Byte 6 lies in the squitter's message field, so the address still reads as 4840D6 and only the
  // parity shows the damage.
  flipped[6] ^= 0x01;
  Bytes df11 = testing::WithParity({0x5D, 0x48, 0x40, 0xD6}, 0x80);  // interrogator code above 127
  const std::vector<DropCase> cases = {
      {"mode A/C", {0x12, 0x34}, 1, 0},
      {"six bytes", {0x28, 0, 0, 0, 0, 0}, 1, 0},
      {"short squitter", testing::WithParity({0x8D, 0x48, 0x40, 0xD6}), 1, 0},
      {"squitter with a bit flipped", flipped, 0, 1},
      {"all-call with a bad parity", df11, 0, 1},
      {"clean squitter", Hex("8D4840D6202CC371C32CE0576098"), 0, 0},
      {"altitude reply", testing::Surveillance(4, testing::QAltitudeCode(1560), 0x4840D6), 0, 0},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decoder for each row starts both counts at zero.
    Decoder d;
    (void)d.Decode(c.frame);
    EXPECT_EQ(d.Drops().tooShort.load(), c.tooShort);
    EXPECT_EQ(d.Drops().parity.load(), c.parity);
  }
}

TEST(DecoderDropsTest, CountsAddUpOverManyFrames) {
  Decoder d;
  Bytes bad = Hex("8D4840D6202CC371C32CE0576098");
  // Damages the last parity byte and leaves the message bytes intact.
  bad[13] ^= 0xFF;
  for (int i = 0; i < 10; ++i) {
    (void)d.Decode(Bytes{0x12, 0x34});
    (void)d.Decode(bad);
    (void)d.Decode(bad);
    EXPECT_TRUE(d.Decode(Hex("8D4840D6202CC371C32CE0576098")));
  }
  // Ten rounds of one two-byte frame and two damaged squitters give 10 and 20; the accepted
  // squitter adds to neither.
  EXPECT_EQ(d.Drops().tooShort.load(), 10u);
  EXPECT_EQ(d.Drops().parity.load(), 20u);
}

}  // namespace
}  // namespace corvane::modes
