#include "internal/modes/cpr_memory.h"

#include <gtest/gtest.h>

#include <chrono>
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
    memory.Pair(icao, surface, {}).frame[odd] = f;
    want[{icao, surface}].frame[odd] = f;
  }
  std::map<uint32_t, int> addresses;
  for (const auto& [key, pair] : want) {
    addresses[key.first]++;
    const CprPair& got = memory.Pair(key.first, key.second, {});
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(testing::Message() << std::hex << key.first << " surface " << key.second << " frame " << k);
      EXPECT_EQ(got.frame[k].valid, pair.frame[k].valid);
      EXPECT_EQ(got.frame[k].lat, pair.frame[k].lat);
      EXPECT_EQ(got.frame[k].lon, pair.frame[k].lon);
      EXPECT_EQ(got.frame[k].time.beast, pair.frame[k].time.beast);
    }
  }
  EXPECT_EQ(memory.size(), addresses.size());
  const CprPair& fresh = memory.Pair(0xFFFFFE, true, {});
  EXPECT_FALSE(fresh.frame[0].valid);
  EXPECT_FALSE(fresh.frame[1].valid);
  EXPECT_EQ(memory.size(), addresses.size() + (addresses.count(0xFFFFFE) ? 0 : 1));
}

// A receiver running for months hears far more aircraft than are ever in its
// sky at once: once the table has grown, the aircraft unheard for a minute are
// gone, and every aircraft heard since stays whole, old frames included.
TEST(CprMemoryTest, ForgetsAircraftUnheardForAMinute) {
  using std::chrono::seconds;
  const CprMemory::TimePoint t0{std::chrono::hours(1)};
  const CprMemory::TimePoint later = t0 + seconds(91);
  CprMemory memory;
  auto store = [&](uint32_t icao, bool surface, CprMemory::TimePoint at) {
    memory.Pair(icao, surface, at).frame[0] = CprFrame{icao & 0x1FFFF, 7, CprFrameTime{0, at}, true};
  };
  for (uint32_t a = 1; a <= 3000; ++a) store(a, false, t0);
  // A third heard again (the even ones in surface frames), one of them just
  // inside the minute, one just outside.
  for (uint32_t a = 3; a <= 3000; a += 3) store(a, a % 2 == 0, t0 + seconds(40));
  store(1, false, later - CprMemory::kForget);
  store(2, false, later - CprMemory::kForget + seconds(1));
  // Later a new sky of 5,000 grows the table.
  for (uint32_t a = 100001; a <= 105000; ++a) store(a, false, later);
  EXPECT_EQ(memory.size(), 1000u + 1 + 5000);

  struct Case {
    uint32_t icao;
    bool surface;
    bool kept;
  };
  const Case cases[] = {
      {4, false, false}, {1, false, false},   {2, false, true},     {3, false, true},      {6, true, true},
      {6, false, true},  {3000, false, true}, {2999, false, false}, {100001, false, true}, {105000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.icao << (c.surface ? " surface" : " airborne"));
    const CprFrame& f = memory.Pair(c.icao, c.surface, later).frame[0];
    EXPECT_EQ(f.valid, c.kept);
    if (c.kept) {
      EXPECT_EQ(f.lat, c.icao & 0x1FFFF);
    }
  }
}

}  // namespace
}  // namespace corvane::modes
