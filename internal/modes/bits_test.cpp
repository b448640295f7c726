/*
 * Checks the field readers against fixed values at compile time and at run time, then against an
 * independent reading of random frames. The message field tests also tie the two numberings
 * together, since a field read through MeField must equal the same bits read from the whole frame,
 * 32 places further on.
 */
#include "internal/modes/bits.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

#include "internal/modes/test_frames.h"

namespace corvane::modes {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ME;
using testing::Squitter;

// The field readers run at compile time too.
constexpr std::array<uint8_t, 3> kABC{0xAB, 0xCD, 0xEF};
static_assert(bits(kABC, 1, 4) == 0xA);
// Crosses a byte boundary: the two bytes load as 0xABCD, four bits below bit 12 are shifted off to
// leave 0xABC, and the mask keeps 0xBC.
static_assert(bits(kABC, 5, 12) == 0xBC);
static_assert(bits(kABC, 1, 24) == 0xABCDEF);
static_assert(bit(kABC, 1) && !bit(kABC, 2) && bit(kABC, 24));

TEST(Bits, ReadsFieldsOfAWholeReplyAsTheTablesNumberThem) {
  // DF17, CA 5, AA 4840D6, an identification.
  const Bytes frame = Hex("8D4840D6202CC371C32CE0576098");
  // The 3..34 case needs the 64-bit accumulator, as its five bytes hold 40 bits before the shift
  // by 6.
  struct {
    int first, last;
    uint32_t want;
  } cases[] = {
      {1, 5, 17},           // DF
      {6, 8, 5},            // CA
      {9, 32, 0x4840D6},    // AA
      {33, 37, 4},          // the type code, ME bit 1
      {38, 40, 0},          // the category
      {89, 112, 0x576098},  // PI
      {1, 32, 0x8D4840D6},  // 32 bits from a byte boundary
      {3, 34, 0x35210358},  // 32 bits across five bytes
      {1, 1, 1},           {112, 112, 0},
  };
  for (auto c : cases) EXPECT_EQ(bits(frame, c.first, c.last), c.want) << c.first << ".." << c.last;
}

TEST(Bits, ReadsMEFieldsAsTheTablesNumberThem) {
  // 29 is 11101 and 0xA is 1010, so the first ME bit reads 1 and the last 0.
  const Bytes frame = Squitter(0x4840D6, ME({{1, 5, 29}, {6, 7, 1}, {10, 20, 1126}, {53, 56, 0xA}}));
  const auto me = MeField(frame);
  ASSERT_EQ(me.size(), 7u);
  EXPECT_EQ(bits(me, 1, 5), 29u);
  EXPECT_EQ(bits(me, 6, 7), 1u);
  EXPECT_EQ(bits(me, 10, 20), 1126u);
  EXPECT_EQ(bits(me, 53, 56), 0xAu);
  EXPECT_EQ(bits(me, 1, 1), 1u);
  EXPECT_EQ(bits(me, 56, 56), 0u);
  // ME bit n is bit 32 + n of the reply.
  for (int first = 1; first <= 56; ++first) {
    for (int last = first; last <= 56 && last - first < 32; ++last) {
      ASSERT_EQ(bits(me, first, last), bits(frame, 32 + first, 32 + last)) << first << ".." << last;
    }
  }
}

TEST(Bits, EveryFieldOfRandomRepliesMatchesBitByBit) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(20);
  for (int round = 0; round < 50; ++round) {
    std::array<uint8_t, 14> frame;
    for (uint8_t& b : frame) b = static_cast<uint8_t>(rng());
    // Reads one bit without calling the code under test: n = 10 gives byte 1, shifted by 6.
    auto one = [&](int n) { return (frame[(n - 1) / 8] >> (7 - (n - 1) % 8)) & 1u; };
    for (int first = 1; first <= 112; ++first) {
      ASSERT_EQ(bit(frame, first), one(first) != 0) << first;
      for (int last = first; last <= 112 && last - first < 32; ++last) {
        uint32_t want = 0;
        for (int n = first; n <= last; ++n) want = (want << 1) | one(n);
        ASSERT_EQ(bits(frame, first, last), want) << first << ".." << last;
      }
    }
  }
}

}  // namespace
}  // namespace corvane::modes
