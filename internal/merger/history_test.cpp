#include "internal/merger/history.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "internal/merger/merger.h"
#include "internal/merger/test_support.h"

namespace corvane::merger {
namespace {

using modes::Aircraft;
using testing::At;

constexpr uint32_t kICAO = 0xABCD;

template <typename H>
std::vector<int> Values(const H& h) {
  std::vector<int> v;
  for (int x : h) v.push_back(x);
  return v;
}

TEST(HistoryTest, BoundedQueue) {
  // Eleven pushes through chunks of four, trimmed to six after each: 0 to 4 have gone from the
  // front, and the 5 to 10 that remain span more than one chunk.
  History<int, 4> h;
  for (int i = 0; i < 11; ++i) {
    h.push_back(i);
    h.trim(6);
  }
  EXPECT_EQ(Values(h), (std::vector<int>{5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(h.front(), 5);
  EXPECT_EQ(h.back(), 10);
  EXPECT_EQ(h[2], 7);
  h.trim(0);
  EXPECT_TRUE(h.empty());
  h.push_back(42);
  EXPECT_EQ(Values(h), (std::vector<int>{42}));
}

TEST(HistoryTest, CopiesAreIndependentBothWays) {
  History<int, 4> store;
  for (int i = 0; i < 6; ++i) store.push_back(i);  // tail chunk half full
  // The copy is taken with 4 and 5 in the second chunk and two places free, so both sides would
  // next write to the same place if they went on sharing that chunk.
  History<int, 4> snap = store;
  for (int i = 6; i < 12; ++i) {
    store.push_back(i);
    store.trim(5);
  }
  EXPECT_EQ(Values(snap), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  snap.push_back(100);  // must not land in the chunk the store writes to
  snap.pop_front();
  EXPECT_EQ(Values(snap), (std::vector<int>{1, 2, 3, 4, 5, 100}));
  EXPECT_EQ(Values(store), (std::vector<int>{7, 8, 9, 10, 11}));
  History<int, 4> again = snap;
  again.push_back(7);
  EXPECT_EQ(Values(snap), (std::vector<int>{1, 2, 3, 4, 5, 100}));
}

// A full history reuses the chunks it drops; those a copy still holds stay
// as the copy saw them, and a reused chunk forgets what was derived from its
// old points.
TEST(HistoryTest, ChunksTurnOverUnderCopies) {
  struct FirstPoint final : ChunkMemo {
    explicit FirstPoint(int v) : value(v) {}
    int value;
  };
  auto memoiseFullChunks = [](const History<int, 4>& h) {
    h.for_each_run([](const auto& points, size_t, size_t, std::atomic<ChunkMemo*>* memo) {
      ChunkMemo* none = nullptr;
      auto made = std::make_unique<FirstPoint>(points[0]);
      if (memo != nullptr && memo->compare_exchange_strong(none, made.get())) made.release();
    });
  };
  auto memosMatch = [](const History<int, 4>& h) {
    bool ok = true;
    h.for_each_run([&](const auto& points, size_t, size_t, std::atomic<ChunkMemo*>* memo) {
      if (memo == nullptr) return;
      if (const auto* m = static_cast<const FirstPoint*>(memo->load())) ok = ok && m->value == points[0];
    });
    return ok;
  };

  History<int, 4> store;
  std::optional<History<int, 4>> copy;
  std::vector<int> seen;
  int next = 0;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 3; ++i) {
      store.push_back(next++);
      store.trim(10);
    }
    memoiseFullChunks(store);
    ASSERT_TRUE(memosMatch(store)) << round;
    if (copy) {
      EXPECT_EQ(Values(*copy), seen) << round;
      EXPECT_TRUE(memosMatch(*copy)) << round;
    }
    if (round % 6 == 0) {
      copy = store;
      seen = Values(store);
    } else if (round % 6 == 4) {  // let go of it, so that its chunks can be reused
      copy.reset();
    }
  }
  std::vector<int> want;
  for (int v = next - 10; v < next; ++v) want.push_back(v);
  EXPECT_EQ(Values(store), want);
}

// Levels a receiver's byte gives are kept as the byte, any other as it is:
// both must come back bit for bit, in the store and in its copies.
TEST(HistoryTest, SignalLevelsComeBackBitForBit) {
  std::vector<double> levels;
  for (int b = 0; b < 256; ++b) levels.push_back(beast::Message::SignalLevel(static_cast<uint8_t>(b)));
  for (double other : {-0.0, std::nan("7"), -3.5, -12.345678901234567, 1e300, -4.9e-324,
                       std::nextafter(beast::Message::SignalLevel(128), 0.0), -50.000000000000007}) {
    levels.push_back(other);
  }
  // Spread the others among the bytes' levels, so chunks hold both kinds.
  std::vector<double> order;
  // 37 shares no factor with the 264 levels (256 + 8), so the step visits each one once: 0, 37, 74
  // and so on, wrapping at 264.
  for (size_t i = 0; i < levels.size(); ++i) order.push_back(levels[(i * 37) % levels.size()]);
  ASSERT_EQ(order.size(), levels.size());

  const SourceName names[] = {SourceName("a"), SourceName("bb")};
  // Rebuilds point i from its index alone, so the expected values never pass through the store.
  // Times step by 7 ns from a base that uses all nine sub-second digits, so rounding would show.
  auto point = [&](size_t i) {
    return SignalPoint{WallTime(std::chrono::nanoseconds(1'700'000'000'123'456'789 + static_cast<int64_t>(i) * 7)),
                       order[i], names[i % 2]};
  };
  auto same = [&](const SignalPoint& got, size_t i) {
    const SignalPoint want = point(i);
    // Signals are compared as bits, since == would fail for an identical NaN and pass for 0.0
    // against -0.0.
    return got.Time == want.Time && got.Source == want.Source &&
           std::bit_cast<uint64_t>(got.Signal) == std::bit_cast<uint64_t>(want.Signal);
  };
  History<SignalPoint, 5> store;
  std::vector<std::pair<History<SignalPoint, 5>, size_t>> copies;  // copy, points it held
  for (size_t i = 0; i < order.size(); ++i) {
    store.push_back(point(i));
    // Copies at 2, 5, 8, 11 and 14 points leave 2, 0, 3, 1 and 4 in the last chunk of five, so
    // each possible fill of the tail gets copied.
    if (i % 3 == 1) copies.emplace_back(store, i + 1);
  }
  ASSERT_EQ(store.size(), order.size());
  for (size_t i = 0; i < store.size(); ++i) EXPECT_TRUE(same(store[i], i)) << i;
  for (auto& [copy, held] : copies) {
    ASSERT_EQ(copy.size(), held);
    for (size_t i = 0; i < held; ++i) ASSERT_TRUE(same(copy[i], i)) << held << " " << i;
    // Appending to a copy continues in its own clone of the tail chunk.
    copy.push_back(point(held % order.size()));
    EXPECT_TRUE(same(copy.back(), held % order.size()));
    for (size_t i = 0; i < held; ++i) ASSERT_TRUE(same(copy[i], i)) << held << " " << i;
  }
  for (size_t i = 0; i < store.size(); ++i) EXPECT_TRUE(same(store[i], i)) << i;
  size_t i = 0;
  store.for_each([&](const SignalPoint& p) { EXPECT_TRUE(same(p, i++)); });
  EXPECT_EQ(i, order.size());
}

// Altitude and speed values kept in 16 bits when they fit, whole beside the
// chunk when not: either way they come back as they went in.
TEST(HistoryTest, AltitudesAndSpeedsComeBackAsTheyWentIn) {
  struct Case {
    int32_t first, second;
  };
  // The values sit at and just past limits: 25 * 32767 = 819175 divides by 25 to the greatest
  // signed 16-bit value and 25 * 32768 to one more, 37001 and 12 are no multiples of 25, and 32768
  // and 40000 do not fit in 16 signed bits.
  const Case cases[] = {
      {0, 0},
      {37000, -640},
      {-1000, 32640},
      {25 * 32767, -32767},
      {25 * -32767, 0},
      {-819200, 0},
      {25 * 32768, 0},
      {37001, 64},
      {12, 0},
      {0, 32768},
      {0, -32768},
      {0, 40000},
      {INT32_MAX, INT32_MIN},
      {INT32_MIN, INT32_MAX},
      {100, 359},
  };
  constexpr size_t kN = std::size(cases);
  auto at = [](size_t i) {
    return WallTime(std::chrono::nanoseconds(1'700'000'000'987'654'321 + static_cast<int64_t>(i) * 1'000'000'007));
  };
  History<AltitudePoint, 4> altitudes;
  History<SpeedPoint, 4> speeds;
  std::vector<std::pair<History<AltitudePoint, 4>, History<SpeedPoint, 4>>> copies;
  for (size_t i = 0; i < 3 * kN; ++i) {
    // 7 and the 15 cases share no factor, so every 15 pushes use each case once; the 45 pushes use
    // it three times, at different places in the chunks of four.
    const Case& c = cases[(i * 7) % kN];
    altitudes.push_back(AltitudePoint{at(i), c.first, c.second});
    // The pair is swapped for speeds, so each number is tried in both fields.
    speeds.push_back(SpeedPoint{at(i), c.second, c.first});
    if (i % 5 == 2) copies.emplace_back(altitudes, speeds);
  }
  auto check = [&](const History<AltitudePoint, 4>& a, const History<SpeedPoint, 4>& s, size_t n) {
    // An ASSERT in a lambda leaves only the lambda; here that keeps a short history from being
    // indexed past its end.
    ASSERT_EQ(a.size(), n);
    ASSERT_EQ(s.size(), n);
    for (size_t i = 0; i < n; ++i) {
      const Case& c = cases[(i * 7) % kN];
      EXPECT_EQ(a[i].Time, at(i)) << i;
      EXPECT_EQ(a[i].Altitude, c.first) << i;
      EXPECT_EQ(a[i].VRate, c.second) << i;
      EXPECT_EQ(s[i].Time, at(i)) << i;
      EXPECT_EQ(s[i].GroundSpeed, c.second) << i;
      EXPECT_EQ(s[i].Track, c.first) << i;
    }
  };
  check(altitudes, speeds, 3 * kN);
  for (auto& [a, s] : copies) {
    const size_t n = a.size();
    check(a, s, n);
    // A copy goes on in its own clone of the tail chunk, side values included.
    const Case& c = cases[(n * 7) % kN];
    a.push_back(AltitudePoint{at(n), c.first, c.second});
    s.push_back(SpeedPoint{at(n), c.second, c.first});
    check(a, s, n + 1);
  }
  check(altitudes, speeds, 3 * kN);
}

TEST(HistoryTest, PositionsComeBackBitForBit) {
  const double coordinates[] = {51.123456789012345, -0.0, 0.0, -179.99999999999997, 4.9e-324, std::nan("3"), 90};
  const int32_t altitudes[] = {0, 37000, 37001, -1000, 25 * 32767, -819200, 25 * 32768, INT32_MIN, INT32_MAX};
  const SourceName names[] = {SourceName("n"), SourceName("sw"), SourceName()};
  // The tables have 7, 9 and 3 entries, so the combination of values repeats after 63 points; the
  // 70 pushed cover a whole round.
  auto point = [&](size_t i) {
    return PositionPoint{WallTime(std::chrono::nanoseconds(1'700'000'000'000'000'001 + static_cast<int64_t>(i) * 999)),
                         coordinates[i % std::size(coordinates)], coordinates[(i * 3 + 1) % std::size(coordinates)],
                         altitudes[(i * 5) % std::size(altitudes)], names[i % std::size(names)]};
  };
  auto same = [&](const PositionPoint& got, size_t i) {
    const PositionPoint want = point(i);
    return got.Time == want.Time && std::bit_cast<uint64_t>(got.Latitude) == std::bit_cast<uint64_t>(want.Latitude) &&
           std::bit_cast<uint64_t>(got.Longitude) == std::bit_cast<uint64_t>(want.Longitude) &&
           got.Altitude == want.Altitude && got.Source == want.Source;
  };
  constexpr size_t kN = 70;
  History<PositionPoint, 4> store;
  std::vector<History<PositionPoint, 4>> copies;
  for (size_t i = 0; i < kN; ++i) {
    store.push_back(point(i));
    if (i % 3 == 1) copies.push_back(store);
  }
  for (size_t i = 0; i < kN; ++i) EXPECT_TRUE(same(store[i], i)) << i;
  for (auto& copy : copies) {
    const size_t n = copy.size();
    copy.push_back(point(n));
    ASSERT_EQ(copy.size(), n + 1);
    for (size_t i = 0; i <= n; ++i) ASSERT_TRUE(same(copy[i], i)) << n << " " << i;
  }
  for (size_t i = 0; i < kN; ++i) EXPECT_TRUE(same(store[i], i)) << i;
}

// clock is declared before m because members are built in that order and m is constructed from it.
struct Fixture {
  testing::FakeClock clock{At(0)};
  Merger m{clock};
  AircraftState Get(double now) {
    // Set before the snapshot, so that whatever GetAircraft reads from the clock is taken at
    // `now`.
    clock.Set(At(now));
    AircraftMap snap = m.GetAircraft();
    return snap.at(kICAO);
  }
};

TEST(HistoryTest, FiveHundredAndOnePoints) {
  Fixture f;
  // i runs from 0 to 500, one record over the limit of 500: the point for i = 0 is dropped, so the
  // front has latitude 50.001 and altitude 1001, and the back has the time 500 * 0.01 = 5 s.
  for (int i = 0; i < 501; ++i) {
    f.m.UpdateAircraft("A", Aircraft{.ICAO24 = kICAO, .Latitude = 50 + i * 0.001, .Longitude = 4, .Altitude = 1000 + i},
                       -10, At(i * 0.01));
  }
  AircraftState s = f.Get(5);
  ASSERT_EQ(s.PositionHistory.size(), 500u);
  EXPECT_EQ(s.PositionHistory.front().Latitude, 50 + 1 * 0.001);
  EXPECT_EQ(s.PositionHistory.back().Latitude, 50 + 500 * 0.001);
  EXPECT_EQ(s.PositionHistory.back().Time, At(5).wall);
  EXPECT_EQ(s.AltitudeHistory.size(), 500u);
  EXPECT_EQ(s.AltitudeHistory.front().Altitude, 1001);
  EXPECT_EQ(s.SignalHistory.size(), 500u);
  EXPECT_TRUE(s.SpeedHistory.empty());

  // Exactly 500: nothing dropped yet.
  Fixture g;
  for (int i = 0; i < 500; ++i) {
    g.m.UpdateAircraft("A", Aircraft{.ICAO24 = kICAO, .Latitude = 50 + i * 0.001, .Longitude = 4}, -10, At(i * 0.01));
  }
  AircraftState t = g.Get(5);
  ASSERT_EQ(t.PositionHistory.size(), 500u);
  EXPECT_EQ(t.PositionHistory.front().Latitude, 50);
}

TEST(HistoryTest, WhichPointsARecordAdds) {
  Fixture f;
  // Airborne position: position and altitude points, VRate 0.
  // (At 2.1 s, so that A's position is still fresh when B's comes at 4 s.)
  f.m.UpdateAircraft("A", Aircraft{.ICAO24 = kICAO, .Latitude = 52, .Longitude = 4, .Altitude = 30000}, -10, At(2.1));
  // Velocity with ground speed 0: no speed point; signal 0: no signal point.
  f.m.UpdateAircraft("B", Aircraft{.ICAO24 = kICAO, .VerticalRate = 640}, 0, At(2.2));
  // Velocity: speed point with track.
  f.m.UpdateAircraft("B", Aircraft{.ICAO24 = kICAO, .GroundSpeed = 420, .Track = 270}, -20, At(3));
  // A weaker source's position is not merged but still leaves its point.
  f.m.UpdateAircraft(
      "B", Aircraft{.ICAO24 = kICAO, .Latitude = 52.5, .Longitude = 4.5, .Altitude = 30100, .VerticalRate = -128}, -20,
      At(4));
  AircraftState s = f.Get(4);
  EXPECT_EQ(s.Aircraft.Latitude, 52);

  ASSERT_EQ(s.PositionHistory.size(), 2u);
  EXPECT_EQ(s.PositionHistory[0].Source, "A");
  EXPECT_EQ(s.PositionHistory[1].Source, "B");
  EXPECT_EQ(s.PositionHistory[1].Latitude, 52.5);
  EXPECT_EQ(s.PositionHistory[1].Time, At(4).wall);

  // The two records without an altitude left no altitude point, so the rate of 640 never appears;
  // the second point is from B's record at 4 s.
  ASSERT_EQ(s.AltitudeHistory.size(), 2u);
  EXPECT_EQ(s.AltitudeHistory[0].Altitude, 30000);
  EXPECT_EQ(s.AltitudeHistory[0].VRate, 0);
  EXPECT_EQ(s.AltitudeHistory[1].VRate, -128);

  ASSERT_EQ(s.SignalHistory.size(), 3u);
  EXPECT_EQ(s.SignalHistory[0].Signal, -10);
  EXPECT_EQ(s.SignalHistory[1].Time, At(3).wall);
  EXPECT_EQ(s.SignalHistory[1].Source, "B");

  ASSERT_EQ(s.SpeedHistory.size(), 1u);
  EXPECT_EQ(s.SpeedHistory[0].GroundSpeed, 420);
  EXPECT_EQ(s.SpeedHistory[0].Track, 270);
}

// Each case feeds receive times and expects the number of records still in the window over the
// span from the oldest of them to the newest: two records half a second apart give 2 / 0.5 = 4.
// With fewer than two left, or no span, the former rate stands, which starts at 0.
TEST(HistoryTest, UpdateRates) {
  struct Case {
    const char* name;
    std::vector<double> times;  // receive times in seconds
    double want;
  };
  std::vector<double> steady;
  for (int i = 0; i <= 30; ++i) steady.push_back(i);
  auto flood = [](size_t n, double step) {
    std::vector<double> v;
    for (size_t i = 0; i < n; ++i) v.push_back(1 + static_cast<double>(i) * step);
    return v;
  };
  // The records at 0, 5 and 10 s are pushed out by count once the flood from 11 s on fills the
  // window, so they must not stretch the span.
  std::vector<double> slowThenFlood = {0, 5, 10};
  for (double t : flood(2 * kUpdateWindowLimit, 0.01)) slowThenFlood.push_back(10 + t);
  const Case cases[] = {
      {"one record", {0}, 0},
      {"two records half a second apart", {0, 0.5}, 4},
      {"same receive time", {0, 0}, 0},
      {"same time after a rate", {0, 0.5, 0.5}, 3 / 0.5},
      {"after a 30 s silence only itself is left", {0, 0.5, 31}, 4},
      {"an entry exactly 30 s old stays", {0, 30}, 2.0 / 30},
      {"31 records over 30 s", steady, 31.0 / 30},
      {"the window slides", {0, 10, 20, 30, 40}, 4.0 / 30},
      // More records than the window holds: the rate of the newest ones.
      {"a flood within the bound", flood(kUpdateWindowLimit, 0.001),
       kUpdateWindowLimit / ((kUpdateWindowLimit - 1) * 0.001)},
      {"a flood past the bound", flood(10 * kUpdateWindowLimit, 0.001),
       kUpdateWindowLimit / ((kUpdateWindowLimit - 1) * 0.001)},
      {"a slow start, then a flood", slowThenFlood, kUpdateWindowLimit / ((kUpdateWindowLimit - 1) * 0.01)},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (double t : c.times) f.m.UpdateAircraft("A", Aircraft{.ICAO24 = kICAO}, -10, At(t));
    // The tolerance is relative, so where the wanted rate is 0 nothing but an exact 0 passes.
    EXPECT_NEAR(f.Get(c.times.back()).UpdateRate, c.want, c.want * 1e-6) << c.name;
    EXPECT_LE(f.m.UpdateWindowSize(kICAO), kUpdateWindowLimit) << c.name;
  }
}

}  // namespace
}  // namespace corvane::merger
