// JsonWriter primitives: the pieces every history point is made of.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "internal/common/json_writer.h"

namespace {

using corvane::common::JsonWriter;
using corvane::common::Time;

// Each iteration writes one array of n elements into the same string. Reserving 64 MiB up front
// and clearing rather than replacing the string keeps memory growth out of the timing. Items per
// second count elements, not arrays.
template <typename F>
void RunArray(benchmark::State& state, size_t n, F write) {
  std::string out;
  out.reserve(64 << 20);
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    JsonWriter w(out);
    w.BeginArray();
    for (size_t i = 0; i < n; ++i) write(w, i);
    w.EndArray();
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Random latitudes from 45 to 56, nearly all with long fractions. The fixed seed repeats them from
// run to run.
std::vector<double> Coordinates(size_t n) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> lat(45, 56);
  std::vector<double> v(n);
  for (double& x : v) x = lat(rng);
  return v;
}

void BM_Double(benchmark::State& state) {
  const std::vector<double> v = Coordinates(1 << 16);
  RunArray(state, v.size(), [&](JsonWriter& w, size_t i) { w.Double(v[i]); });
}
BENCHMARK(BM_Double);

void BM_DoubleWhole(benchmark::State& state) {
  // i & 63 cycles through 0 to 63, so the values are whole numbers from -50 to 13.
  RunArray(state, 1 << 16, [](JsonWriter& w, size_t i) { w.Double(-50.0 + static_cast<double>(i & 63)); });
}
BENCHMARK(BM_DoubleWhole);

void BM_Time(benchmark::State& state) {
  const Time start = Time::Now();
  std::vector<Time> times;
  // Steps of 90 ms plus 123 ns make the low digits vary too. The times are prepared here so that
  // only writing them is measured.
  for (size_t i = 0; i < (1 << 16); ++i) times.push_back(start.Add(std::chrono::nanoseconds(i * 90'000'123)));
  RunArray(state, times.size(), [&](JsonWriter& w, size_t i) { w.Time(times[i]); });
}
BENCHMARK(BM_Time);

void BM_ShortString(benchmark::State& state) {
  RunArray(state, 1 << 16, [](JsonWriter& w, size_t) { w.String("rx-north"); });
}
BENCHMARK(BM_ShortString);

void BM_EscapedString(benchmark::State& state) {
  // Mixes HTML characters, quotes, a newline, U+2028, a two-byte letter and 0xFF, a byte that
  // never occurs in valid UTF-8.
  const std::string s = "<b>Flight & \"crew\"</b>\n\xE2\x80\xA8 Z\xC3\xBCrich \xFF";
  RunArray(state, 1 << 14, [&](JsonWriter& w, size_t) { w.String(s); });
}
BENCHMARK(BM_EscapedString);

void BM_Int(benchmark::State& state) {
  // Runs from 30000 to 95535, so each number has five digits.
  RunArray(state, 1 << 16, [](JsonWriter& w, size_t i) { w.Int(static_cast<int64_t>(30000 + i)); });
}
BENCHMARK(BM_Int);

// A position point as the merger writes it.
void BM_PositionPoint(benchmark::State& state) {
  const std::vector<double> v = Coordinates(1 << 16);
  const Time start = Time::Now();
  // One element fewer than there are values, because each point also reads v[i + 1]. Subtracting
  // 45 turns that latitude into a longitude from 0 to 11.
  RunArray(state, v.size() - 1, [&](JsonWriter& w, size_t i) {
    w.BeginObject();
    w.PlainKey("time");
    w.Time(start.Add(std::chrono::nanoseconds(i * 90'000'123)));
    w.PlainKey("lat");
    w.Double(v[i]);
    w.PlainKey("lon");
    w.Double(v[i + 1] - 45);
    w.PlainKey("source");
    w.String("rx1");
    w.EndObject();
  });
}
BENCHMARK(BM_PositionPoint);

}  // namespace

BENCHMARK_MAIN();
