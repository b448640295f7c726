// Merger hot paths: UpdateAircraft over a realistic record mix, and the
// once-a-second push (snapshot, then JSON of every state).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/beast/message.h"
#include "internal/common/json_writer.h"
#include "internal/merger/json.h"
#include "internal/merger/lean.h"
#include "internal/merger/merger.h"

namespace {

using corvane::common::Time;
using corvane::merger::AircraftMap;
using corvane::merger::Merger;
using corvane::merger::SourceConfig;
using corvane::modes::Aircraft;

constexpr int kAircraft = 500;
constexpr int kSources = 3;
// A busy receiver hears ~6 records per aircraft per second: 500 aircraft and
// three receivers make a stream of 9,000 records/s of receive time.
constexpr auto kRecordSpacing = std::chrono::nanoseconds(1'000'000'000 / (kAircraft * kSources * 6));

struct Record {
  int source;
  Aircraft aircraft;
  double signal;
  uint8_t byte;  // the Beast signal byte of `signal`
};

// A mix as a receiver delivers it: surveillance replies (altitude or squawk),
// airborne positions, velocities and identifications.
std::vector<Record> MakeStream(size_t n, uint32_t seed, int aircraft = kAircraft) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> kind(0, 99), plane(0, aircraft - 1), source(0, kSources - 1);
  std::uniform_real_distribution<double> jitter(-0.01, 0.01), level(-35, -3);
  std::vector<Record> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const int p = plane(rng);
    Aircraft a;
    a.ICAO24 = 0x400000 + static_cast<uint32_t>(p) * 97;
    const int k = kind(rng);
    if (k < 40) {  // surveillance reply
      if (k % 2) {
        a.Altitude = 10000 + p * 50;
      } else {
        a.Squawk = "1234";
      }
    } else if (k < 70) {  // airborne position
      a.Latitude = 50 + (p % 50) * 0.05 + jitter(rng);
      a.Longitude = 3 + (p / 50) * 0.1 + jitter(rng);
      a.Altitude = 10000 + p * 50;
      a.BaroAltitude = a.Altitude;
      a.NACp = 8;
    } else if (k < 95) {  // velocity
      a.GroundSpeed = 250 + p % 200;
      a.Track = p % 360;
      a.VerticalRate = (p % 3 - 1) * 640;
      a.NACv = 1;
    } else {  // identification
      char cs[9];
      std::snprintf(cs, sizeof cs, "KLM%04d", p);
      a.Callsign = cs;
      a.Category = "A3";
    }
    const int from = source(rng);
    // Receivers' levels are always one of the Beast signal byte's.
    const double dbfs = level(rng);
    const auto byte = static_cast<uint8_t>(std::lround(255 * std::pow(10.0, dbfs / 20)));
    out.push_back(Record{from, std::move(a), corvane::beast::Message::SignalLevel(byte), byte});
  }
  return out;
}

std::unique_ptr<Merger> NewStore(int sources) {
  auto m = corvane::merger::NewMerger();
  for (int s = 0; s < sources; ++s) {
    auto src = std::make_shared<SourceConfig>();
    src->ID = "rx" + std::to_string(s + 1);
    src->Latitude = 52 + s * 0.1;
    src->Longitude = 4 + s * 0.1;
    m->AddSource(*src);
  }
  return m;
}

// Small enough to stay in cache, as a record fresh from the decoder is.
const std::vector<Record>& Stream() {
  static const std::vector<Record> stream = MakeStream(1 << 12, 1);
  return stream;
}

void BM_UpdateAircraft(benchmark::State& state) {
  const std::vector<Record>& stream = Stream();
  auto m = NewStore(kSources);
  const std::string ids[kSources] = {"rx1", "rx2", "rx3"};
  Time t = Time::Now();
  size_t i = 0;
  for (auto _ : state) {
    const Record& r = stream[i++ & (stream.size() - 1)];
    t = t.Add(kRecordSpacing);
    m->UpdateAircraft(ids[r.source], r.aircraft, r.signal, t);
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UpdateAircraft);

// One address flooded with valid records, 10 million a second of receive
// time: the records per second it costs and the heap its update window
// holds (every receive time of the last 30 s without a bound).
void BM_UpdateAircraftFlood(benchmark::State& state) {
  auto m = NewStore(1);
  auto heap = [] {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;  // large blocks are mapped, not in the arena
  };
  const size_t heapBefore = heap();
  Aircraft a;
  a.ICAO24 = 0x4840D6;
  a.Altitude = 35000;
  Time t = Time::Now();
  for (auto _ : state) {
    t = t.Add(std::chrono::nanoseconds(100));
    m->UpdateAircraft("rx1", a, -12, t);
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["heap_MB"] = static_cast<double>(heap() - heapBefore) / 1e6;
}
BENCHMARK(BM_UpdateAircraftFlood)->Iterations(4'000'000);

// Several source clients at once, each with its own receiver id.
std::unique_ptr<Merger> g_shared;
void BM_UpdateAircraftWriters(benchmark::State& state) {
  if (state.thread_index() == 0) g_shared = NewStore(state.threads());
  const std::vector<Record>& stream = Stream();
  const std::string id = "rx" + std::to_string(state.thread_index() + 1);
  Time t = Time::Now();
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const Record& r = stream[i++ & (stream.size() - 1)];
    t = t.Add(kRecordSpacing * state.threads());
    g_shared->UpdateAircraft(id, r.aircraft, r.signal, t);
  }
  // Every thread runs as many iterations between the same two barriers: the
  // total rate is all of them over the wall time.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["total_records_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * state.threads() / wall, benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) g_shared.reset();
}
BENCHMARK(BM_UpdateAircraftWriters)->Threads(4)->UseRealTime();

// The same four writers handing over runs, as the source clients do: the
// lock changes hands once per run instead of once per record. Runs of 256,
// of 1,024 (a client alone) and of 8,192 (a client while others merge too).
void BM_UpdateAircraftBatchWriters(benchmark::State& state) {
  const auto kRun = static_cast<size_t>(state.range(0));
  if (state.thread_index() == 0) g_shared = NewStore(state.threads());
  const std::vector<Record>& stream = Stream();
  const std::string id = "rx" + std::to_string(state.thread_index() + 1);
  Time t = Time::Now();
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  std::vector<Merger::Update> run;
  run.reserve(kRun);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    run.clear();
    for (size_t k = 0; k < kRun; ++k) {
      const Record& r = stream[i++ & (stream.size() - 1)];
      t = t.Add(kRecordSpacing * state.threads());
      run.push_back({r.aircraft, r.signal, t, r.byte});  // as the clients hand them over
    }
    g_shared->UpdateAircraftBatch(id, run);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["total_records_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kRun * state.threads() / wall, benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) g_shared.reset();
}
BENCHMARK(BM_UpdateAircraftBatchWriters)->Arg(256)->Arg(1024)->Arg(8192)->Threads(1)->Threads(4)->UseRealTime();

// A busy site: 3,000 aircraft from three receivers, each handing over runs of
// 256 records in turn, as the source clients do. The store is many times the
// cache, so this counts the misses of each record's merge.
void BM_UpdateAircraftBatchMany(benchmark::State& state) {
  constexpr size_t kRun = 256;
  constexpr int kMany = 3000;
  constexpr auto kSpacing = std::chrono::nanoseconds(1'000'000'000 / (kMany * kSources * 6));
  static const std::vector<Record> stream = MakeStream(1 << 15, 2, kMany);
  auto m = NewStore(kSources);
  const std::string ids[kSources] = {"rx1", "rx2", "rx3"};
  Time t = Time::Now();
  size_t i = 0, turn = 0;
  std::vector<Merger::Update> run;
  run.reserve(kRun);
  for (auto _ : state) {
    run.clear();
    for (size_t k = 0; k < kRun; ++k) {
      const Record& r = stream[i++ & (stream.size() - 1)];
      t = t.Add(kSpacing);
      run.push_back({r.aircraft, r.signal, t, r.byte});  // as the clients hand them over
    }
    m->UpdateAircraftBatch(ids[turn++ % kSources], run);
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRun, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UpdateAircraftBatchMany);

long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes the allocator has handed out and not yet taken back.
size_t HeapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// 1,000 aircraft, each with all four histories full (500 points).
struct FullStore {
  std::unique_ptr<Merger> merger;
  long resident_kib = 0;
  size_t heap_bytes = 0;
};

FullStore& GetFullStore() {
  static FullStore store = [] {
    FullStore s;
    const long before = ResidentKiB();
    const size_t heap_before = HeapInUse();
    s.merger = NewStore(kSources);
    const std::string ids[kSources] = {"rx1", "rx2", "rx3"};
    const Time start = Time::Now().Add(-std::chrono::seconds(50));
    constexpr int kPlanes = 1000, kRecords = 520;
    for (int r = 0; r < kRecords; ++r) {
      for (int p = 0; p < kPlanes; ++p) {
        Aircraft a;
        a.ICAO24 = 0x400000 + static_cast<uint32_t>(p) * 13;
        a.Latitude = 50 + p * 0.003 + r * 1.37e-4;
        a.Longitude = 3 + p * 0.002 + r * 2.11e-4;
        a.Altitude = 30000 + r * 25;
        a.VerticalRate = 640;
        a.GroundSpeed = 430 + r % 17;
        a.Track = 87 + r % 5;
        if (r == 0) a.Callsign = "KLM" + std::to_string(1000 + p);
        const Time t = start.Add(std::chrono::microseconds(r * 90'000 + p * 37 + 123));
        s.merger->UpdateAircraft(ids[(p + r) % kSources], std::move(a), -3.5 - (r * 7 + p) % 300 * 0.1, t);
      }
    }
    s.resident_kib = ResidentKiB() - before;
    s.heap_bytes = HeapInUse() - heap_before;
    return s;
  }();
  return store;
}

void PushSnapshot(benchmark::State& state, corvane::merger::SnapshotHistories histories) {
  FullStore& store = GetFullStore();
  size_t n = 0;
  for (auto _ : state) {
    AircraftMap snap = store.merger->GetAircraft(histories);
    n = snap.size();
    benchmark::DoNotOptimize(snap);
  }
  state.counters["aircraft"] = static_cast<double>(n);
  // Resident growth while the store was built (first use in the process),
  // and the heap bytes the store holds.
  state.counters["store_rss_MiB"] = static_cast<double>(store.resident_kib) / 1024;
  state.counters["store_heap_MiB"] = static_cast<double>(store.heap_bytes) / (1024 * 1024);
}
void BM_PushSnapshot(benchmark::State& state) { PushSnapshot(state, corvane::merger::SnapshotHistories::kAll); }
BENCHMARK(BM_PushSnapshot)->Unit(benchmark::kMillisecond);

// What the push copies when only lean clients are connected.
void BM_PushSnapshotPositions(benchmark::State& state) {
  PushSnapshot(state, corvane::merger::SnapshotHistories::kPositions);
}
BENCHMARK(BM_PushSnapshotPositions)->Unit(benchmark::kMillisecond);

// The lean push's build of a second with only lean clients connected: from a
// positions-only snapshot of the store, and aircraft by aircraft under the
// shards' locks. The store stands still, so the update is mostly ages.
void LeanBuild(benchmark::State& state, bool visit) {
  FullStore& store = GetFullStore();
  corvane::merger::LeanStream lean(nullptr);
  int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(Time::Now().wall.time_since_epoch()).count();
  size_t bytes = 0;
  for (auto _ : state) {
    std::optional<corvane::merger::LeanStream::Built> built;
    if (visit) {
      lean.Begin(++ts, false);
      store.merger->ForEachAircraft([&](uint32_t icao, const corvane::merger::AircraftState& s,
                                        const corvane::merger::History<corvane::merger::PositionPoint>& positions) {
        lean.Add(icao, s, positions);
      });
      built = lean.Finish(store.merger->GetSources(), store.merger->GetStatistics());
    } else {
      const AircraftMap snap = store.merger->GetAircraft(corvane::merger::SnapshotHistories::kPositions);
      built = lean.Advance(snap, store.merger->GetSources(), store.merger->GetStatistics(), ++ts, false);
    }
    bytes = built ? built->update.size() : 0;
    benchmark::DoNotOptimize(built);
  }
  state.counters["update_bytes"] = static_cast<double>(bytes);
}
void BM_LeanBuildFromSnapshot(benchmark::State& state) { LeanBuild(state, false); }
BENCHMARK(BM_LeanBuildFromSnapshot)->Unit(benchmark::kMillisecond)->MinTime(2);
void BM_LeanBuildVisited(benchmark::State& state) { LeanBuild(state, true); }
BENCHMARK(BM_LeanBuildVisited)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_PushSerialise(benchmark::State& state) {
  FullStore& store = GetFullStore();
  const AircraftMap snap = store.merger->GetAircraft();
  std::string body;
  double first_ms = 0;
  {
    // One untimed pass sizes the buffer: the loop measures writing, not growth.
    // It is also the first time these histories are written (nothing of
    // them kept yet), as after a restart: reported on its own.
    const auto start = std::chrono::steady_clock::now();
    corvane::common::JsonWriter w(body);
    corvane::merger::WriteJSON(w, snap);
    w.Flush();
    first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  size_t bytes = 0;
  for (auto _ : state) {
    body.clear();
    corvane::common::JsonWriter w(body);
    corvane::merger::WriteJSON(w, snap);
    if (!w.ok()) state.SkipWithError("serialisation failed");
    bytes += body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["first_pass_ms"] = first_ms;
}
BENCHMARK(BM_PushSerialise)->Unit(benchmark::kMillisecond)->MinTime(2);

// The same into a fresh string each time, reserved at the last body's size
// (as a push task that keeps each message would do it).
void BM_PushSerialiseFresh(benchmark::State& state) {
  FullStore& store = GetFullStore();
  const AircraftMap snap = store.merger->GetAircraft();
  size_t bytes = 0;
  size_t last = 0;
  for (auto _ : state) {
    std::string body;
    body.reserve(last + last / 8);
    corvane::common::JsonWriter w(body);
    corvane::merger::WriteJSON(w, snap);
    w.Flush();
    bytes += body.size();
    last = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PushSerialiseFresh)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
