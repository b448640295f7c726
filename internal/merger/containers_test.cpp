/*
 * Runs the merger's containers beside simple models, such as a std::map, a std::vector or two
 * counters, and compares both after the same changes. Seeds are fixed, so a failure can be
 * repeated. The source name test also interns the same texts from several threads at once.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/merger/aircraft_table.h"
#include "internal/merger/ring.h"
#include "internal/merger/small_vector.h"
#include "internal/merger/source_map.h"
#include "internal/merger/source_name.h"
#include "internal/merger/types.h"

namespace corvane::merger {
namespace {

TEST(RingTest, GrowsAcrossTheWrap) {
  Ring<int> r;
  int next = 0, oldest = 0;
  for (int round = 0; round < 200; ++round) {
    // Each round leaves two more elements, 400 at the end, and moves the front, so later growth
    // starts from an already shifted ring.
    for (int i = 0; i < 7; ++i) r.push_back(next++);
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(r.front(), oldest++);
      r.pop_front();
    }
    ASSERT_EQ(r.size(), static_cast<size_t>(next - oldest));
    ASSERT_EQ(r.back(), next - 1);
    for (size_t i = 0; i < r.size(); ++i) ASSERT_EQ(r[i], oldest + static_cast<int>(i));
  }
}

TEST(AircraftTableTest, MatchesAMapThroughInsertsAndErases) {
  AircraftTable<int> table;
  std::map<uint32_t, int> model;
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 300; ++i) {
      const uint32_t key = rng() & 0xFFFFFF;
      // A new entry starts at zero, as in the map, so adding 1 suits new and repeated keys alike.
      // The 33rd distinct key doubles the first 64 slots, since 33 * 2 > 64.
      auto [entry, created] = table.try_emplace(key);
      ASSERT_EQ(created, model.count(key) == 0);
      *entry += 1;
      model[key] += 1;
    }
    const uint32_t cut = rng() & 0xFFFFFF;
    // Erasing leaves holes in the probe chains, and the finds below could miss survivors that were
    // not laid out again.
    table.erase_if([&](uint32_t key, const int&) { return key < cut; });
    std::erase_if(model, [&](const auto& kv) { return kv.first < cut; });
    ASSERT_EQ(table.size(), model.size());
    for (const auto& [key, value] : model) {
      const int* found = table.find(key);
      ASSERT_NE(found, nullptr);
      ASSERT_EQ(*found, value);
    }
    size_t visited = 0;
    table.for_each([&](uint32_t key, const int& value) {
      ++visited;
      EXPECT_EQ(model.at(key), value);
    });
    ASSERT_EQ(visited, model.size());
    // One above the 24-bit mask, so never inserted: the probe must end at an empty slot.
    EXPECT_EQ(table.find(0x1000000), nullptr);
  }
}

// Inserts at the front, the back and between, past the inline elements and
// on through two moves to the heap: always what a std::vector gives.
TEST(SmallVectorTest, MatchesAVectorInlineAndOnTheHeap) {
  SmallVector<int, 4> v;
  std::vector<int> want;
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    const size_t pos = std::uniform_int_distribution<size_t>(0, want.size())(rng);
    v.insert(pos, i);
    want.insert(want.begin() + static_cast<std::ptrdiff_t>(pos), i);
    ASSERT_EQ(std::vector<int>(v.begin(), v.end()), want) << "after " << i + 1 << " inserts";
    v[pos] += 100;
    want[pos] += 100;
  }
  EXPECT_EQ(v.size(), want.size());
}

TEST(FlatStringMapTest, KeepsKeysInByteOrder) {
  FlatStringMap<int> m;
  for (const char* k : {"b", "a", "\xC3\xA9", "B", "aa", ""}) m[k] = static_cast<int>(std::string(k).size());
  m["a"] = 42;
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  // The two bytes of \xC3\xA9 sort last only when compared as unsigned.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "aa", "b", "\xC3\xA9"}));
  EXPECT_EQ(m.at("a"), 42);
  EXPECT_EQ(m.count("c"), 0u);
  EXPECT_FALSE(m.emplace("b", 7).second);
  EXPECT_EQ(m.at("b"), 1);
}

// Points name their source in two bytes, so a position point is 32 bytes.
static_assert(sizeof(SourceName) == 2);
static_assert(sizeof(PositionPoint) == 32);
static_assert(sizeof(PackedSignalPoint) == 16 && sizeof(PackedPositionPoint) == 28);
static_assert(sizeof(PackedAltitudePoint) == 12 && sizeof(PackedSpeedPoint) == 12);

TEST(SourceNameTest, InternsEachTextOnce) {
  // b is built at run time, so its match with a cannot come from a shared literal.
  const SourceName a("rx1"), b(std::string("rx") + "1"), c("rx2"), none, empty("");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_EQ(a.str(), "rx1");
  EXPECT_EQ(c.view(), "rx2");
  EXPECT_TRUE(a == std::string_view("rx1"));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(none == empty);
  EXPECT_EQ(none.str(), "");
  // Threads interning and reading at once agree on every name.
  std::vector<std::thread> threads;
  // Sized before the threads start; each writes only its own inner vector, so no lock is needed.
  std::vector<std::vector<SourceName>> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&got, t] {
      // 7 and 200 share no factor, so each thread goes through the same 200 names once, in its own
      // order: thread 0 starts 0, 7, 14 and thread 1 starts 1, 8, 15.
      for (int i = 0; i < 200; ++i) got[t].emplace_back("name-" + std::to_string((i * 7 + t) % 200));
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 200; ++i) {
      const std::string want = "name-" + std::to_string((i * 7 + t) % 200);
      ASSERT_EQ(got[t][i].str(), want);
      ASSERT_TRUE(got[t][i] == SourceName(want));
    }
  }
}

}  // namespace
}  // namespace corvane::merger
