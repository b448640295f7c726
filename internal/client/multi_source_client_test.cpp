/*
 * Checks the life cycle of the client group and its cleanup timer against a real merger. The
 * sources point at ports where connecting fails, so each client soon sits in its reconnect wait
 * without a receiver. Scripted waits stand in for sleeping and show when a thread has reached its
 * wait, and a fake clock ages the aircraft; one test uses the real timer.
 */
#include "internal/client/multi_source_client.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_receiver.h"
#include "internal/merger/merger.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using namespace corvane::client::testing;

std::shared_ptr<merger::SourceConfig> DownSource(const std::string& id, const std::string& name) {
  auto s = std::make_shared<merger::SourceConfig>();
  s->ID = id;
  s->Name = name;
  s->Host = "127.0.0.1";
  s->Port = FreePort();
  return s;
}

// Stop runs on a second thread so that the time it takes can be bounded.
void ExpectStopReturns(MultiSourceClient& msc) {
  auto done = std::async(std::launch::async, [&] { msc.Stop(); });
  ASSERT_EQ(done.wait_for(kEventBound), std::future_status::ready) << "Stop did not return";
}

modes::Aircraft Record(uint32_t icao) {
  modes::Aircraft a;
  a.ICAO24 = icao;
  return a;
}

TEST(MultiSourceClientTest, WithoutSourcesStartsOnlyTheCleanupThread) {
  auto merger = merger::NewMerger();
  auto msc = NewMultiSourceClient(*merger);
  // Counted after the client is built, so the difference is what Start alone adds.
  const int before = ThreadCount();
  std::stop_source ctx;
  msc->Start(ctx.get_token());
  EXPECT_EQ(ThreadCount(), before + 1);
  ExpectStopReturns(*msc);
  // Stop leaves the cleanup thread to the context.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == before + 1; }));
  // Only the context ends the cleanup thread here, as the client object is still alive.
  ctx.request_stop();
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == before; }));
}

TEST(MultiSourceClientTest, AddSourceRegistersWithoutStarting) {
  auto merger = merger::NewMerger();
  Lines lines;
  MultiSourceOptions opts;
  opts.client.console = lines.console();
  auto msc = NewMultiSourceClient(*merger, opts);
  msc->AddSource(DownSource("a", "A"));
  msc->AddSource(DownSource("b", "B"));
  std::vector<merger::Source> sources = merger->GetSources();
  std::map<std::string, bool> active;
  for (const auto& s : sources) active[s.ID] = s.Active;
  // Both sources are known to the merger but inactive, and the empty console below shows that no
  // connection was tried.
  EXPECT_EQ(active, (std::map<std::string, bool>{{"a", false}, {"b", false}}));
  EXPECT_TRUE(lines.Texts().empty());
}

TEST(MultiSourceClientTest, StartsAndStopsClientsInOrder) {
  auto merger = merger::NewMerger();
  Lines lines;
  ScriptedWait wait(/*gated=*/true);
  MultiSourceOptions opts;
  opts.client.console = lines.console();
  // Only the clients' wait is scripted. The cleanup timer keeps its own, so the count of waits
  // below counts clients alone.
  opts.client.wait = wait.func();
  auto msc = NewMultiSourceClient(*merger, opts);
  const std::vector<std::string> names = {"A", "B", "C"};
  for (const auto& n : names) msc->AddSource(DownSource(n, n));
  std::stop_source ctx;
  msc->Start(ctx.get_token());
  ASSERT_TRUE(wait.WaitForWaits(names.size()));  // every client waits after a refused connect

  // Which loop thread belongs to which source, from the lines it wrote.
  std::map<pid_t, std::string> owner;
  for (const auto& l : lines.All()) {
    for (const auto& n : names) {
      if (l.text.starts_with("Failed to connect to " + n + ":")) owner[l.tid] = n;
    }
  }
  // Without a line from each of the three threads the order checks below would mean nothing.
  ASSERT_EQ(owner.size(), names.size());
  // Thread ids grow with creation, so the loops were started in list order.
  std::vector<std::string> by_tid;
  // The map is sorted by thread ID, so walking it gives the names in order of creation.
  for (const auto& [tid, n] : owner) by_tid.push_back(n);
  EXPECT_EQ(by_tid, names);

  ExpectStopReturns(*msc);
  // Each client's wait ended only after the one before had stopped.
  std::vector<std::string> stopped;
  // Stop joins one client's threads before it turns to the next, so the order in which the waits
  // ended is the order of stopping.
  for (pid_t tid : wait.StoppedBy()) stopped.push_back(owner[tid]);
  EXPECT_EQ(stopped, names);
  ctx.request_stop();
}

TEST(MultiSourceClientTest, StopWithReceiversDownReturnsAtOnce) {
  auto merger = merger::NewMerger();
  Lines lines;
  MultiSourceOptions opts;
  opts.client.console = lines.console();
  opts.client.timings.reconnectDelay = 1h;  // only Stop can end these waits in time
  auto msc = NewMultiSourceClient(*merger, opts);
  for (const char* n : {"A", "B", "C"}) msc->AddSource(DownSource(n, n));
  std::stop_source ctx;
  msc->Start(ctx.get_token());
  // Each client has failed once and is in its one-hour wait or about to enter it; Stop has to end
  // both.
  ASSERT_TRUE(lines.WaitFor("Failed to connect", 3));
  ExpectStopReturns(*msc);
  ctx.request_stop();
}

TEST(MultiSourceClientTest, CleanupTickRemovesStaleAircraftAtTheTick) {
  const common::Time t0 = common::Time::Now();
  FakeClock clock(t0);
  auto merger = merger::NewMerger(clock);
  ScriptedWait ticks(/*gated=*/true);
  MultiSourceOptions opts;
  opts.wait = ticks.func();
  auto msc = NewMultiSourceClient(*merger, opts);
  // The two records are 40 s apart. At 61 s they are 61 s and 21 s old, so only the first goes; at
  // 101 s the second is 61 s old and goes too.
  merger->UpdateAircraft("rx1", Record(0xA00001), -10, t0);
  merger->UpdateAircraft("rx1", Record(0xA00002), -10, t0.Add(40s));
  std::stop_source ctx;
  msc->Start(ctx.get_token());

  struct Step {
    common::Duration now;             // fake clock, from t0
    int64_t before_tick, after_tick;  // aircraft in the store
  } steps[] = {
      {61s, 2, 1},   // the first is stale, the second not yet
      {101s, 1, 0},  // now the second
  };
  size_t tick = 1;
  for (const Step& s : steps) {
    ASSERT_TRUE(ticks.WaitForWaits(tick));  // the routine sits in its wait
    clock.Set(t0.Add(s.now));
    // The clock alone removes nothing: the stale record stays stored until the tick is released.
    EXPECT_EQ(static_cast<int64_t>(merger->StoredAircraft()), s.before_tick) << "at " << s.now.count();
    ticks.Release();
    ASSERT_TRUE(ticks.WaitForWaits(++tick));  // the call is over when the next wait begins
    EXPECT_EQ(static_cast<int64_t>(merger->StoredAircraft()), s.after_tick) << "at " << s.now.count();
  }
  // The scripted wait returns long before 30 s of real time pass, so after the first tick the next
  // grid point is almost 60 s away. The routine caps the wait at one interval, which makes every
  // value exactly 30 s.
  for (common::Duration d : ticks.Waits()) EXPECT_EQ(d, 30s);
  ctx.request_stop();
}

TEST(MultiSourceClientTest, RealTickerCallsCleanupOneIntervalAfterStart) {
  const common::Time t0 = common::Time::Now();
  FakeClock clock(t0);
  auto merger = merger::NewMerger(clock);
  MultiSourceOptions opts;
  opts.cleanupInterval = 50ms;
  auto msc = NewMultiSourceClient(*merger, opts);
  merger->UpdateAircraft("rx1", Record(0xA00001), -10, t0);
  // The fake clock drives only the merger's idea of age. The record is stale before Start, so the
  // moment it vanishes is the moment of the first tick.
  clock.Set(t0.Add(61s));  // stale from the start

  std::stop_source ctx;
  // Taken before Start, so the measured time cannot come out shorter than the interval, which the
  // thread begins to count later.
  const auto started = common::SteadyClock::now();
  msc->Start(ctx.get_token());
  ASSERT_TRUE(Eventually([&] { return static_cast<int64_t>(merger->StoredAircraft()) == 0; }));
  EXPECT_GE(common::SteadyClock::now() - started, 50ms);

  // Later ticks keep coming.
  merger->UpdateAircraft("rx1", Record(0xA00002), -10, t0);
  // This record also carries t0 and is 61 s old when added, so the next tick takes it.
  EXPECT_TRUE(Eventually([&] { return static_cast<int64_t>(merger->StoredAircraft()) == 0; }));
  ctx.request_stop();
}

}  // namespace
}  // namespace corvane::client
