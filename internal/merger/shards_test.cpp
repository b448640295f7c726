// The store split by address: writers of many aircraft at once, readers in
// between, and the whole-store operations across every shard.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/json_writer.h"
#include "internal/merger/json.h"
#include "internal/merger/merger.h"
#include "internal/merger/test_support.h"
#include "tests/support/eventually.h"

namespace corvane::merger {
namespace {

using modes::Aircraft;
using testing::At;
using testing::FakeClock;
using testing::T0;

constexpr uint32_t kBase = 0x400000;

// Every aircraft alone is one consistent state: its per-source counts add up
// to its total and to the points of its signal history.
void ExpectConsistent(const AircraftState& s) {
  int64_t perSource = 0;
  for (const auto& [id, d] : s.Sources) perSource += d.Messages;
  EXPECT_EQ(perSource, s.TotalMessages);
  EXPECT_EQ(s.SignalHistory.size(), static_cast<size_t>(std::min<int64_t>(s.TotalMessages, kHistoryLimit)));
}

void ExpectAddsUp(const Statistics& st) {
  int64_t counted = 0;
  for (const auto& [n, count] : st.AircraftBySources) counted += count;
  EXPECT_EQ(counted, st.TotalAircraft);
}

TEST(ShardsTest, ConcurrentWritersOnManyAircraft) {
  constexpr int kWriters = 8;
  constexpr int kAircraft = 1000;
  constexpr int kPerWriter = 8000;  // each aircraft 8 times per writer
  Merger m;
  for (int w = 0; w < kWriters; ++w) {
    m.AddSource({.ID = "rx" + std::to_string(w), .Latitude = 52, .Longitude = 4});
  }
  std::atomic<int> running{kWriters};
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&m, &running, w] {
      const std::string id = "rx" + std::to_string(w);
      std::vector<Merger::Update> run;
      for (int i = 0; i < kPerWriter; ++i) {
        const uint32_t icao = kBase + static_cast<uint32_t>((i * 7 + w) % kAircraft);
        Aircraft a{.ICAO24 = icao, .Latitude = 52.5, .Longitude = 4.5, .Altitude = 1000 + i};
        const double level = -10 - (i + w) % 7;
        // Half the writers hand over runs, as the clients do; half single records.
        if (w % 2 == 0) {
          run.push_back({std::move(a), level, common::Time::Now()});
          if (run.size() == 64) {
            m.UpdateAircraftBatch(id, run);
            run.clear();
          }
        } else {
          m.UpdateAircraft(id, std::move(a), level, common::Time::Now());
        }
      }
      m.UpdateAircraftBatch(id, run);
      running--;
    });
  }
  int snapshots = 0;
  while (running > 0 && snapshots < 200) {
    for (const auto& [icao, s] : m.GetAircraft()) ExpectConsistent(s);
    if (auto one = m.GetAircraftByICAO(kBase + 5)) ExpectConsistent(*one);
    ExpectAddsUp(m.GetStatistics());
    (void)m.GetHeardBy("rx1");
    // Only the writers handing over runs count, and only while in one.
    const int inside = m.BatchWriters();
    EXPECT_GE(inside, 0);
    EXPECT_LE(inside, kWriters / 2);
    ++snapshots;
  }
  writers.clear();
  EXPECT_EQ(m.BatchWriters(), 0);

  const AircraftMap all = m.GetAircraft();
  ASSERT_EQ(all.size(), static_cast<size_t>(kAircraft));
  for (const auto& [icao, s] : all) {
    ExpectConsistent(s);
    EXPECT_EQ(s.TotalMessages, int64_t{kWriters} * kPerWriter / kAircraft) << icao;
    EXPECT_EQ(s.Sources.size(), static_cast<size_t>(kWriters));
    EXPECT_GT(s.Distance, 0);
  }
  for (const Source& src : m.GetSources()) {
    EXPECT_EQ(src.Messages, kPerWriter) << src.ID;
    EXPECT_TRUE(src.Active);
  }
  const Statistics st = m.GetStatistics();
  ExpectAddsUp(st);
  EXPECT_EQ(st.TotalAircraft, kAircraft);
  EXPECT_EQ(st.TotalMessages, int64_t{kWriters} * kPerWriter);
  EXPECT_EQ(st.AircraftBySources.at(kWriters), kAircraft);
  EXPECT_EQ(st.ActiveSources, kWriters);
  EXPECT_EQ(m.Tracks().all, static_cast<uint64_t>(kAircraft));
}

// Full histories reuse the chunks they drop once no snapshot holds them:
// snapshots read and written out on another thread meanwhile keep exactly
// the points they were taken with.
TEST(ShardsTest, HistoriesTurnOverUnderReaders) {
  constexpr int kPlanes = 4;
  constexpr int kRecords = 12000;
  Merger m;
  std::atomic<bool> running{true};
  std::jthread writer([&] {
    for (int i = 0; i < kRecords; ++i) {
      // Most altitudes are no multiple of 25: those points keep side values.
      const Aircraft a{.ICAO24 = kBase + static_cast<uint32_t>(i % kPlanes), .Altitude = 100 + i};
      m.UpdateAircraft("A", a, -10 - i % 7, common::Time::Now());
    }
    running = false;
  });
  auto expectRun = [](const AircraftState& s) {
    int64_t last = 0;
    for (const AltitudePoint& p : s.AltitudeHistory) {
      if (last != 0) {
        EXPECT_EQ(p.Altitude, last + kPlanes);
      }
      last = p.Altitude;
    }
    EXPECT_EQ(last, s.Aircraft.Altitude);
  };
  std::string body;
  for (int reads = 0; running && reads < 5000; ++reads) {
    const AircraftMap snap = m.GetAircraft();
    body.clear();
    common::JsonWriter w(body);
    WriteJSON(w, snap);
    w.Flush();
    EXPECT_TRUE(w.ok());
    for (const auto& [icao, s] : snap) expectRun(s);
  }
  writer.join();
  const AircraftMap all = m.GetAircraft();
  ASSERT_EQ(all.size(), static_cast<size_t>(kPlanes));
  for (const auto& [icao, s] : all) {
    EXPECT_EQ(s.AltitudeHistory.size(), kHistoryLimit);
    expectRun(s);
  }
}

// A run is merged shard by shard; each aircraft's records still go in in
// the order handed over.
TEST(ShardsTest, BatchKeepsEachAircraftsOrder) {
  FakeClock clock(T0());
  Merger m(clock);
  std::vector<Merger::Update> run;
  for (int i = 0; i < 300; ++i) {
    const uint32_t icao = kBase + static_cast<uint32_t>(i % 30) * 4099;
    run.push_back({Aircraft{.ICAO24 = icao, .Altitude = 100 + i}, -20, At(i * 0.01)});
  }
  m.UpdateAircraftBatch("A", run);
  clock.Set(At(3));
  const AircraftMap all = m.GetAircraft();
  ASSERT_EQ(all.size(), 30u);
  for (int k = 0; k < 30; ++k) {
    const AircraftState& s = all.at(kBase + static_cast<uint32_t>(k) * 4099);
    EXPECT_EQ(s.Aircraft.Altitude, 100 + 270 + k);  // the last of its ten
    EXPECT_EQ(s.FirstSeen, At(k * 0.01));
    ASSERT_EQ(s.AltitudeHistory.size(), 10u);
    for (size_t j = 0; j < 10; ++j) EXPECT_EQ(s.AltitudeHistory[j].Altitude, 100 + k + 30 * static_cast<int>(j));
  }
}

// A writer counts while it is inside a run, here held there by a reader
// that has its aircraft's shard, and no longer once the run is merged.
TEST(ShardsTest, BatchWritersCountsTheWritersInsideARun) {
  FakeClock clock(T0());
  Merger m(clock);
  m.UpdateAircraft("A", Aircraft{.ICAO24 = kBase}, -20, At(0));
  EXPECT_EQ(m.BatchWriters(), 0);  // a single record is no run

  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  std::jthread reader([&] {
    m.ForEachAircraft([&](uint32_t, const AircraftState&, const History<PositionPoint>&) {
      std::unique_lock lock(mu);
      holding = true;
      cv.notify_all();
      cv.wait_for(lock, corvane::testing::kEventBound, [&] { return release; });
    });
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, corvane::testing::kEventBound, [&] { return holding; }));
  }
  std::vector<Merger::Update> run{{Aircraft{.ICAO24 = kBase, .Altitude = 500}, -20, At(1)}};
  std::jthread writer([&] { m.UpdateAircraftBatch("B", run); });
  EXPECT_TRUE(corvane::testing::Eventually([&] { return m.BatchWriters() == 1; }));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  reader.join();
  writer.join();
  EXPECT_EQ(m.BatchWriters(), 0);
  EXPECT_EQ(m.GetAircraftByICAO(kBase)->Aircraft.Altitude, 500);
}

TEST(ShardsTest, CleanupRemovesAcrossShards) {
  FakeClock clock(T0());
  Merger m(clock);
  constexpr int kAircraft = 2000;
  for (int i = 0; i < kAircraft; ++i) {
    m.UpdateAircraft("A", Aircraft{.ICAO24 = kBase + static_cast<uint32_t>(i)}, -20, At(0));
  }
  // The odd ones are heard again later and stay.
  for (int i = 1; i < kAircraft; i += 2) {
    m.UpdateAircraft("A", Aircraft{.ICAO24 = kBase + static_cast<uint32_t>(i)}, -20, At(40));
  }
  clock.Set(At(70));
  // The even ones are stale: still stored, no longer counted.
  EXPECT_EQ(m.GetStatistics().TotalAircraft, kAircraft / 2);
  EXPECT_EQ(m.StoredAircraft(), static_cast<size_t>(kAircraft));
  m.CleanupStale();
  EXPECT_EQ(m.StoredAircraft(), static_cast<size_t>(kAircraft / 2));
  const Statistics st = m.GetStatistics();
  ExpectAddsUp(st);
  EXPECT_EQ(st.TotalAircraft, kAircraft / 2);
  EXPECT_EQ(st.TotalMessages, kAircraft);  // two each
  const AircraftMap left = m.GetAircraft();
  ASSERT_EQ(left.size(), static_cast<size_t>(kAircraft / 2));
  for (const auto& [icao, s] : left) EXPECT_EQ((icao - kBase) % 2, 1u);
  EXPECT_FALSE(m.GetAircraftByICAO(kBase).has_value());
  EXPECT_EQ(m.Tracks().singleMessage, static_cast<uint64_t>(kAircraft / 2));
  // A removed aircraft that comes back starts afresh.
  m.UpdateAircraft("A", Aircraft{.ICAO24 = kBase}, -20, At(70));
  EXPECT_EQ(m.GetAircraftByICAO(kBase)->TotalMessages, 1);
}

}  // namespace
}  // namespace corvane::merger
