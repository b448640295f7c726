#include "internal/modes/cpr_memory.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

namespace corvane::modes {
namespace {

// Frames written to many addresses of both kinds, through the table's
// growth, come back as a map of the same writes holds them; an address never
// written is an empty pair.
TEST(CprMemoryTest, KeepsEveryAircraftsPairsAsAMapDoes) {
  CprMemory memory;
  std::map<std::pair<uint32_t, bool>, CprPair> want;
  std::mt19937 rng(3);
  std::uniform_int_distribution<uint32_t> address(0, 0xFFFFFF), field(0, 0x1FFFF);
  for (int i = 0; i < 20000; ++i) {
    // Addresses repeat often, as a sky's do, and take up the whole 24 bits.
    const uint32_t icao = i % 3 == 0 ? address(rng) : (address(rng) % 500) * 33;
    const bool surface = i % 5 == 0;
    const int odd = i % 2;
    const CprFrame f{field(rng), field(rng), CprFrameTime{static_cast<uint64_t>(i), {}}, true};
    memory.Pair(icao, surface).frame[odd] = f;
    want[{icao, surface}].frame[odd] = f;
  }
  std::map<uint32_t, int> addresses;
  for (const auto& [key, pair] : want) {
    addresses[key.first]++;
    const CprPair& got = memory.Pair(key.first, key.second);
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(testing::Message() << std::hex << key.first << " surface " << key.second << " frame " << k);
      EXPECT_EQ(got.frame[k].valid, pair.frame[k].valid);
      EXPECT_EQ(got.frame[k].lat, pair.frame[k].lat);
      EXPECT_EQ(got.frame[k].lon, pair.frame[k].lon);
      EXPECT_EQ(got.frame[k].time.beast, pair.frame[k].time.beast);
    }
  }
  EXPECT_EQ(memory.size(), addresses.size());
  const CprPair& fresh = memory.Pair(0xFFFFFE, true);
  EXPECT_FALSE(fresh.frame[0].valid);
  EXPECT_FALSE(fresh.frame[1].valid);
  EXPECT_EQ(memory.size(), addresses.size() + (addresses.count(0xFFFFFE) ? 0 : 1));
}

}  // namespace
}  // namespace corvane::modes
