// The parser over an in-memory stream: 70% long frames, 30% short, about 2%
// of field bytes 0x1A (sent doubled).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "internal/beast/parser.h"
#include "internal/beast/stream.h"

namespace {

using corvane::beast::MemoryStream;
using corvane::beast::Parser;

// The fixed seed gives the same bytes on each run with the same standard library.
std::vector<uint8_t> MakeStream(size_t frames) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> byte(0, 255);
  std::bernoulli_distribution escaped(0.02), is_long(0.7);
  std::vector<uint8_t> out;
  uint64_t ts = 0;
  for (size_t i = 0; i < frames; ++i) {
    const bool lng = is_long(rng);
    out.push_back(0x1A);
    out.push_back(lng ? '3' : '2');
    ts += 12000 + byte(rng);
    // A random 0x1A becomes 0x1B, so that only the 2% drawn on purpose need doubling.
    auto put = [&](uint8_t b) {
      if (escaped(rng)) b = 0x1A;
      else if (b == 0x1A) b = 0x1B;
      out.push_back(b);
      if (b == 0x1A) out.push_back(b);
    };
    // Six timestamp bytes, highest first, then the signal and 14 or 7 data bytes. All go through
    // put, as any of them may be 0x1A; the marker and type above do not.
    for (int s = 40; s >= 0; s -= 8) put(static_cast<uint8_t>(ts >> s));
    put(static_cast<uint8_t>(byte(rng)));
    for (int k = 0; k < (lng ? 14 : 7); ++k) put(static_cast<uint8_t>(byte(rng)));
  }
  return out;
}

void BM_ReadMessage(benchmark::State& state) {
  constexpr size_t kFrames = 100000;
  MemoryStream stream(MakeStream(kFrames));
  Parser parser(stream, "bench");
  size_t n = 0;
  for (auto _ : state) {
    auto msg = parser.ReadMessage();
    // No message, as at the end of the stream: start over. Such an iteration is not counted in n,
    // so the rate covers parsed frames only.
    if (!msg) {
      stream.Rewind();
      continue;
    }
    benchmark::DoNotOptimize(msg->Data[0]);
    ++n;
  }
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadMessage);

// As the client's reader parses: the frames whole in a 64 KB buffer into a
// batch of up to 1,024 at once, the rest (escapes, the buffer's end) by
// ReadMessage.
void BM_ReadBufferedFrames(benchmark::State& state) {
  constexpr size_t kFrames = 100000;
  constexpr size_t kBatch = 1024;
  MemoryStream stream(MakeStream(kFrames));
  Parser parser(stream, "bench", corvane::beast::ReaderMode::kServer, 64 * 1024);
  std::vector<corvane::beast::Message> batch;
  batch.reserve(kBatch);
  size_t n = 0;
  for (auto _ : state) {
    batch.clear();
    parser.ReadBufferedFrames(batch, kBatch);
    n += batch.size();
    if (!batch.empty()) benchmark::DoNotOptimize(batch.back().Data[0]);
    if (batch.size() == kBatch) continue;
    auto msg = parser.ReadMessage();
    if (!msg) {
      stream.Rewind();
      continue;
    }
    benchmark::DoNotOptimize(msg->Data[0]);
    ++n;
  }
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadBufferedFrames);

}  // namespace

BENCHMARK_MAIN();
