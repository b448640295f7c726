// The tools' paths: Beast encoding of merged frames, Publish into the Beast
// output with clients reading, BaseStation lines, aircraft.json and a
// /metrics scrape.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/drain.h"
#include "internal/beast/message.h"
#include "internal/common/json_writer.h"
#include "internal/merger/merger.h"
#include "internal/output/beast_frames.h"
#include "internal/output/beast_output.h"
#include "internal/output/sbs_lines.h"
#include "internal/modes/decoder.h"
#include "internal/server/metrics.h"
#include "internal/server/readsb.h"

namespace {

using corvane::bench::Drain;

using namespace corvane;

// Builds `n` frames that differ in timestamp, signal and one payload byte, so a batch is not one
// frame repeated. The last three payload bytes stay as written while byte 6 changes, so these
// frames suit encoding, not decoding with a parity check.
std::vector<beast::Message> Frames(size_t n) {
  std::vector<beast::Message> out(n);
  for (size_t i = 0; i < n; ++i) {
    beast::Message& m = out[i];
    m.Type = '3';
    m.Timestamp = 0x123456789A + i * 1201;
    // The cast keeps the low 8 bits: i = 7 gives 259, stored as 3. As 37 is odd, 256 frames in a
    // row take each signal value once, including 0x1A, the byte Beast has to escape.
    m.Signal = static_cast<uint8_t>(i * 37);
    uint8_t bytes[14] = {0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};
    bytes[6] = static_cast<uint8_t>(i);
    m.Data = beast::Payload(bytes);
  }
  return out;
}

// The result borrows from `frames`, which must outlive it and must not be resized; passing a
// temporary would leave dangling pointers.
std::vector<const beast::Message*> Pointers(const std::vector<beast::Message>& frames) {
  std::vector<const beast::Message*> p;
  for (const beast::Message& m : frames) p.push_back(&m);
  return p;
}

void BM_EncodeBatch(benchmark::State& state) {
  const std::vector<beast::Message> frames = Frames(256);
  const std::vector<const beast::Message*> ptrs = Pointers(frames);
  std::string out;
  for (auto _ : state) {
    // Cleared rather than recreated, so later passes can reuse the buffer and the timing is mostly
    // encoding, not allocation.
    out.clear();
    output::AppendBeastFrames(out, ptrs);
    benchmark::DoNotOptimize(out.data());
  }
  // kIsRate divides the total by the measured time: 1000 iterations count as 256000 frames over
  // that time.
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 256), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeBatch);

// Turns each pair of digits into a byte, "8D48" into 0x8D, 0x48. Testing `i + 1` drops an odd last
// digit and also copes with empty input, where `size() - 1` would wrap around. A pair that does
// not start as a number makes std::stoul throw.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A run of 256 merged frames of every kind that has a line (identification,
// airborne positions with and without a position, velocity, altitude and
// identity replies, all-calls), formatted as one chunk as the output does.
void BM_SbsLines(benchmark::State& state) {
  const char* kHex[] = {"8D4840D6202CC371C32CE0576098",
                        "8D40621D58C382D690C8AC2863A7",
                        "8D40621D58C386435CC412692AD6",
                        "8D485020994409940838175B284F",
                        "200012B0B91A37",
                        "28000A1CC9BE7B",
                        "5D4840D6A4E8F3"};
  modes::Decoder decoder;
  std::vector<beast::Message> frames;
  std::vector<modes::Aircraft> records;
  // The count of accepted frames ends the loop, not `i`, so a rejected message is skipped and the
  // texts go round again (i = 7 is the first one). At least one text must decode, or the loop
  // would not end.
  for (size_t i = 0; frames.size() < 256; ++i) {
    beast::Message m;
    m.Data = beast::Payload(FromHex(kHex[i % std::size(kHex)]));
    m.ReceivedAt = common::Time::Now();
    auto rec = decoder.Decode(m.Data);
    if (!rec) continue;
    // Both vectors grow together, so `records[i]` always belongs to `frames[i]`.
    frames.push_back(m);
    records.push_back(*rec);
  }
  output::SbsClock clock;
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    const auto logged = common::WallClock::now();
    for (size_t i = 0; i < frames.size(); ++i) {
      output::AppendSbsLine(out, frames[i].Data, records[i], frames[i].ReceivedAt.wall, logged, clock);
    }
    // Set, not summed: it holds the size of the last chunk, which is divided by its 256 frames
    // below.
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 256), benchmark::Counter::kIsRate);
  state.counters["bytes_per_line"] = static_cast<double>(bytes) / 256;
}
BENCHMARK(BM_SbsLines);

// Publish from one processor thread's point of view: a batch of 256 frames
// encoded once and queued for every client, with the clients keeping up.
void BM_Publish(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  output::BeastOutputOptions opts;
  opts.loopbackOnly = true;
  opts.maxQueuedBytes = 256 << 20;
  // Port 0 lets the system pick a free port; the clients ask `out.port()` for it once Start has
  // succeeded.
  output::BeastOutput out(0, opts);
  if (out.Start()) {
    state.SkipWithError("listen failed");
    return;
  }
  std::vector<std::unique_ptr<Drain>> drains;
  for (int i = 0; i < clients; ++i) drains.push_back(std::make_unique<Drain>(out.port()));
  while (out.Stats().clients < static_cast<uint64_t>(clients)) std::this_thread::yield();
  const std::vector<beast::Message> frames = Frames(256);
  const std::vector<const beast::Message*> ptrs = Pointers(frames);
  // Encoded once outside the timing, just to learn how many bytes a batch puts on each connection.
  std::string one;
  output::AppendBeastFrames(one, ptrs);
  uint64_t published = 0;
  for (auto _ : state) {
    out.Publish(ptrs);
    if (++published % 64 == 0) {
      // Let the writes catch up so the queues stay bounded; not timed.
      state.PauseTiming();
      // Total bytes due since the start: after 64 batches with 4 clients, 256 times `one.size()`.
      // This holds only because all clients were connected before the first Publish. A drop also
      // ends the wait, since the total might then never be reached. With no clients it is 0 and
      // nothing is waited for.
      const uint64_t want = published * one.size() * static_cast<uint64_t>(clients);
      while (out.Stats().bytesSent < want && out.Stats().droppedSlow == 0) std::this_thread::yield();
      state.ResumeTiming();
    }
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 256), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(out.Stats().droppedSlow);
  out.Stop();
}
// Real time makes the rate frames per elapsed second, not per second of this thread's CPU time.
// Arg(0) gives the cost with nobody reading.
BENCHMARK(BM_Publish)->Arg(0)->Arg(1)->Arg(4)->UseRealTime();

// A merger with `n` positioned aircraft heard by two receivers.
std::unique_ptr<merger::Merger> Filled(int n) {
  auto m = merger::NewMerger();
  for (const char* id : {"a", "b"}) {
    auto s = std::make_shared<merger::SourceConfig>();
    s->ID = id;
    s->Latitude = 51.5;
    s->Longitude = -0.1;
    m->AddSource(*s);
  }
  const common::Time now = common::Time::Now();
  // Passes are the outer loop, so updates of different aircraft interleave. Even passes come from
  // "b" and odd ones from "a", 25 each per aircraft.
  for (int p = 0; p < 50; ++p) {
    for (int i = 0; i < n; ++i) {
      modes::Aircraft a;
      a.ICAO24 = 0x400000 + static_cast<uint32_t>(i);
      a.Callsign = "TEST" + std::to_string(i);
      // Each pass moves the aircraft a little: number 3 starts at 50.03, -1 and ends, at p = 49,
      // at 50.0349, -0.9951.
      a.Latitude = 50 + i * 0.01 + p * 1e-4;
      a.Longitude = -1 + p * 1e-4;
      a.Altitude = 30000 + i;
      a.GroundSpeed = 400;
      a.Track = 90;
      a.Category = "Medium 34000-136000kg";
      m->UpdateAircraft(p % 2 ? "a" : "b", a, -20.0 - i % 10, now);
    }
  }
  return m;
}

void BM_AircraftJson(benchmark::State& state) {
  auto m = Filled(static_cast<int>(state.range(0)));
  // The snapshot and `now` are taken once, before the loop, so only writing the JSON is timed,
  // from the same input each pass.
  const merger::AircraftMap snap = m->GetAircraft();
  const common::Time now = common::Time::Now();
  std::string body;
  for (auto _ : state) {
    body.clear();
    common::JsonWriter w(body);
    server::WriteReadsbAircraft(w, snap, now, 12345);
    // Flushed before `body` is looked at, so the writer has finished when its data and size are
    // read.
    w.Flush();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["bodies/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_AircraftJson)->Arg(200)->Arg(1000);

void BM_MetricsScrape(benchmark::State& state) {
  auto m = Filled(200);
  // Built on the merger `m`, which is declared first and so is destroyed after it.
  server::Metrics metrics(*m);
  std::string body;
  for (auto _ : state) {
    // Called inside the loop, so whatever work Prometheus() does to gather its values is timed
    // along with producing the text.
    body = metrics.Prometheus();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["scrapes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_MetricsScrape);

}  // namespace

BENCHMARK_MAIN();
