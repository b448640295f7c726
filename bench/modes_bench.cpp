// Decode throughput of the server's decoder over the recorded frames, replayed
// with the Beast timestamps and receive times moved on each pass so that CPR
// pairs keep passing their age check.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "internal/beast/crc.h"
#include "internal/beast/parser.h"
#include "internal/beast/stream.h"
#include "internal/merger/merger.h"
#include "internal/modes/decoder.h"

namespace {

using namespace corvane;

constexpr uint64_t kBeastMask = (uint64_t{1} << 48) - 1;
// Each pass lies 1000 s after the previous one: longer than any recording, so
// no pair spans two passes.
constexpr uint64_t kPassTicks = 1000ULL * 12'000'000;
constexpr auto kPassTime = std::chrono::seconds(1000);

std::vector<beast::Message> LoadRecordings() {
  std::vector<beast::Message> frames;
  for (const char* name : {"adsb_sample.beast", "commb_df20.beast", "commb_df21.beast", "ehs_2016_df20.beast",
                           "short_flights_2025.beast", "ulss7_2018.beast", "ulss7_2018_dedup.beast"}) {
    auto file = beast::FileStream::Open(std::string(CORVANE_REAL_DATA) + "/" + name);
    if (!file.ok()) continue;
    beast::Parser parser(**file, "bench", beast::ReaderMode::kDump);
    for (auto msg = parser.ReadMessage(); msg.ok(); msg = parser.ReadMessage()) frames.push_back(std::move(*msg));
  }
  return frames;
}

void BM_DecodeServer(benchmark::State& state) {
  std::vector<beast::Message> frames = LoadRecordings();
  if (frames.empty()) {
    state.SkipWithError("no recordings under " CORVANE_REAL_DATA);
    return;
  }
  std::vector<uint64_t> stamps;
  std::vector<common::Time> received;
  for (const auto& m : frames) {
    stamps.push_back(m.Timestamp);
    received.push_back(m.ReceivedAt);
  }

  auto decoder = modes::NewDecoder();
  uint64_t pass = 0, decoded = 0, positions = 0;
  for (auto _ : state) {
    const uint64_t shift = pass * kPassTicks;
    const auto later = kPassTime * pass;
    for (size_t i = 0; i < frames.size(); ++i) {
      beast::Message& m = frames[i];
      m.Timestamp = (stamps[i] + shift) & kBeastMask;
      m.ReceivedAt = received[i].Add(later);
      auto result = decoder->Decode(m);
      if (result.ok()) {
        ++decoded;
        if (result->Latitude != 0) ++positions;
      }
      benchmark::DoNotOptimize(result);
    }
    ++pass;
  }
  const auto total = static_cast<int64_t>(pass * frames.size());
  state.SetItemsProcessed(total);
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["frames_per_pass"] = static_cast<double>(frames.size());
  state.counters["decoded_per_pass"] = static_cast<double>(decoded) / static_cast<double>(pass);
  state.counters["positions_per_pass"] = static_cast<double>(positions) / static_cast<double>(pass);
}
BENCHMARK(BM_DecodeServer)->Unit(benchmark::kMillisecond);

// Noise: 100,000 random frames of one length from no aircraft at all, decoded
// by the server's decoder and merged. Every aircraft they create is a ghost.
void BM_RandomFrames(benchmark::State& state) {
  const auto length = static_cast<size_t>(state.range(0));
  std::mt19937_64 rng(17);
  std::vector<beast::Message> frames(100'000);
  for (beast::Message& m : frames) {
    m.Type = length == 14 ? beast::kTypeModeSLong : beast::kTypeModeSShort;
    m.Data.resize(length);
    for (size_t i = 0; i < length; ++i) m.Data[i] = static_cast<uint8_t>(rng());
  }
  size_t created = 0;
  for (auto _ : state) {
    auto decoder = modes::NewDecoder();
    auto merger = merger::NewMerger();
    const common::Time now = common::Time::Now();
    for (beast::Message& m : frames) {
      m.ReceivedAt = now;
      auto result = decoder->Decode(m);
      if (result.ok()) merger->UpdateAircraft("noise", std::move(*result), -20, now);
    }
    created = merger->GetAircraft().size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames.size()));
  state.counters["aircraft_created"] = static_cast<double>(created);
}
BENCHMARK(BM_RandomFrames)->Arg(14)->Arg(7)->Unit(benchmark::kMillisecond);

// The parity check alone, over the recorded frames: the first step of every decode.
void BM_ParityResidual(benchmark::State& state) {
  std::vector<beast::Message> frames = LoadRecordings();
  if (frames.empty()) {
    state.SkipWithError("no recordings under " CORVANE_REAL_DATA);
    return;
  }
  uint32_t sum = 0;
  for (auto _ : state) {
    for (const beast::Message& m : frames) {
      if (m.Data.size() >= 7) sum += beast::ParityResidual(m.Data);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames.size()));
}
BENCHMARK(BM_ParityResidual)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
