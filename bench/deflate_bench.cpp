// The lean stream's one deflate per message, on one thread and in pieces on
// several, over pictures the size of 300, 3,000 and 10,000 aircraft (about
// 1.2 KB of changes each). Reports input bytes per second of wall time (what
// the push waits for), CPU per byte, and the compressed size per input byte.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/server/ws_frames.h"

namespace {

// Covers every thread of the process, so the work of deflating in pieces is counted wherever it
// runs.
double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Changes of `aircraft` aircraft as the lean update writes them.
std::string Update(int aircraft) {
  std::string s = R"({"type":"aircraft_update","seq":41,"timestamp":1766242113,"data":{"aircraft":{)";
  for (int n = 0; n < aircraft; ++n) {
    // Values depend on n alone, so a given size always yields the same text. The differing moduli
    // below keep the aircraft from being near copies, which would compress unusually well.
    const double lat = 45 + n * 1.37e-3, lon = 1 + n * 2.11e-3;
    // Doubled braces are fmt's way to write a single one. The product n * 104729 fits an int up to
    // n = 20,505; a larger fleet would need a wider type.
    s += fmt::format(
        R"("{:06X}":{{"Latitude":{:.6f},"Longitude":{:.6f},"Altitude":{},"VerticalRate":{},"GroundSpeed":{:.1f},)"
        R"("Track":{:.1f},"sources":{{"rx1":{{"last_seen":"2026-12-20T14:{:02}:{:02}.{:09}Z","signal_level":{:.2f},)"
        R"("messages":{},"distance":{:.3f},"bearing":{:.2f}}},"rx2":{{"last_seen":"2026-12-20T14:{:02}:{:02}.{:09}Z",)"
        R"("signal_level":{:.2f},"messages":{},"distance":{:.3f},"bearing":{:.2f}}}}},)"
        R"("last_update":"2026-12-20T14:{:02}:{:02}.{:09}Z","total_messages":{},"age":{:.3f},)"
        R"("trail":[[{},{:.6f},{:.6f},{},"rx1"]],"update_rate":{:.2f}}},)",
        0x400000 + n, lat, lon, 30000 + n % 97 * 25, (n % 13 - 6) * 64, 350 + n % 50 * 1.5, n % 360 * 1.0, n % 60,
        n % 60, n * 7919 % 1000000000, -10 - n % 20 * 0.73, 1000 + n * 3, 50 + n % 200 * 0.913, n % 360 * 0.97, n % 60,
        (n + 1) % 60, n * 104729 % 1000000000, -12 - n % 17 * 0.61, 900 + n * 2, 70 + n % 150 * 1.1, n % 359 * 1.01,
        n % 60, n % 60, n * 7919 % 1000000000, 2000 + n * 5, n % 10 * 0.1, 1766242112000 + n, lat, lon,
        30000 + n % 97 * 25, 2.0 + n % 9 * 0.25);
  }
  // Each entry ends in a comma. The last one becomes the brace that closes "aircraft", and two
  // more close "data" and the message. This needs at least one aircraft.
  s.back() = '}';
  s += "}}";
  return s;
}

void BM_DeflateMessage(benchmark::State& state) {
  const std::string text = Update(static_cast<int>(state.range(0)));
  const auto threads = static_cast<size_t>(state.range(1));
  size_t out = 0;
  const double cpu0 = ProcessCpuSeconds();
  double wall = 0;
  for (auto _ : state) {
    // Only the call itself is timed by hand; the CPU reading spans the whole loop.
    const auto t0 = std::chrono::steady_clock::now();
    const std::string body = corvane::server::deflateMessage(text, 6, threads);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  // Total input over all iterations: 3.6 MB deflated 10 times in 1 second of wall time is 36 MB/s.
  const double bytes = static_cast<double>(text.size()) * static_cast<double>(state.iterations());
  state.counters["MB_per_s_wall"] = benchmark::Counter(bytes / wall / 1e6);
  state.counters["cpu_ns_per_byte"] = benchmark::Counter(cpu / bytes * 1e9);
  // Compressed size over input size, so 0.2 means a fifth of the input; smaller is better.
  state.counters["ratio"] = benchmark::Counter(static_cast<double>(out) / static_cast<double>(text.size()));
  state.counters["input_MB"] = benchmark::Counter(static_cast<double>(text.size()) / 1e6);
}
// Every size runs with one thread and with kDeflateThreads, six runs in all. Wall time decides the
// number of iterations, since the library's default CPU time covers the main thread only.
BENCHMARK(BM_DeflateMessage)
    ->ArgsProduct({{300, 3000, 10000}, {1, static_cast<int64_t>(corvane::server::kDeflateThreads)}})
    ->ArgNames({"aircraft", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
