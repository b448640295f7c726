// Publish cost of the Beast and SBS outputs for one processor batch, with
// clients connected on loopback that read everything: what a receiver's
// processor pays per batch for the outputs.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/drain.h"
#include "internal/beast/message.h"
#include "internal/client/frame_sink.h"
#include "internal/modes/aircraft.h"
#include "internal/output/beast_output.h"
#include "internal/output/sbs_output.h"

namespace {

using corvane::bench::Drain;

using namespace corvane;

// Frames handed over in one Publish call. The item counts multiply by it, so the reported rate is
// frames per second, not batches.
constexpr size_t kBatch = 64;

std::vector<beast::Message> Frames() {
  std::vector<beast::Message> frames(kBatch);
  for (size_t i = 0; i < frames.size(); ++i) {
    beast::Message& m = frames[i];
    m.Type = beast::kTypeModeSLong;
    // The last byte takes the index, 0 to 63, so no two frames of a batch have the same bytes.
    m.Data = beast::Payload(std::vector<uint8_t>{0x8D, 0x40, 0x62, 0x1D, 0x58, 0xC3, 0x82, 0xD6, 0x90, 0xC8, 0xAC, 0x28,
                                                 0x63, static_cast<uint8_t>(i)});
    m.Timestamp = i * 1000;
    m.Signal = 0x80;
    m.ReceivedAt = common::Time::Now();
  }
  return frames;
}

template <typename Output>
bool WaitForClients(const Output& out, uint64_t n) {
  // Polls about once a millisecond, up to 5,000 times, so a client that never connects fails the
  // run instead of hanging it. With n = 0 the loop ends at once.
  for (int i = 0; i < 5000 && out.Stats().clients < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return out.Stats().clients == n;
}

output::BeastOutputOptions Options() {
  output::BeastOutputOptions o;
  o.loopbackOnly = true;
  // A long Beast frame is 23 bytes before escaping, so 20,000 batches of 64 queue about 29 MB for
  // a client, under this 64 MiB.
  o.maxQueuedBytes = size_t{64} << 20;  // more than a run publishes: no client is dropped mid-run
  return o;
}

void BM_BeastOutputPublish(benchmark::State& state) {
  const auto clients = static_cast<uint64_t>(state.range(0));
  // Port 0 lets the kernel pick a free port, so the drains can ask for the number only after
  // Start.
  output::BeastOutput out(0, Options());
  if (out.Start()) return state.SkipWithError("cannot listen");
  std::vector<std::unique_ptr<Drain>> drains;
  for (uint64_t i = 0; i < clients; ++i) drains.push_back(std::make_unique<Drain>(out.port()));
  // Without this wait the first batches would reach fewer clients than the argument says.
  if (!WaitForClients(out, clients)) return state.SkipWithError("clients did not connect");
  const std::vector<beast::Message> frames = Frames();
  std::vector<const beast::Message*> batch;
  // The batch points into frames, which must stay alive and unmoved while the loop runs.
  for (const beast::Message& m : frames) batch.push_back(&m);
  for (auto _ : state) out.Publish(batch);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.counters["dropped"] = static_cast<double>(out.Stats().droppedSlow);
  out.Stop();
}
// Zero clients gives the base cost of a publish. The fixed iteration count bounds what a slow
// client can have queued.
BENCHMARK(BM_BeastOutputPublish)->Arg(0)->Arg(1)->Arg(4)->Iterations(20000);

void BM_SbsOutputPublish(benchmark::State& state) {
  const auto clients = static_cast<uint64_t>(state.range(0));
  output::SbsOutput out("", 0, Options());
  if (out.Start()) return state.SkipWithError("cannot listen");
  std::vector<std::unique_ptr<Drain>> drains;
  for (uint64_t i = 0; i < clients; ++i) drains.push_back(std::make_unique<Drain>(out.port()));
  if (!WaitForClients(out, clients)) return state.SkipWithError("clients did not connect");
  const std::vector<beast::Message> frames = Frames();
  modes::Aircraft a;
  a.ICAO24 = 0x40621D;
  a.Altitude = 38000;
  std::vector<client::MergedFrame> batch;
  // Every frame is paired with the same record, whose address matches bytes 1 to 3 of the frames.
  for (const beast::Message& m : frames) batch.push_back({&m, &a});
  for (auto _ : state) out.PublishRecords(batch);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.counters["dropped"] = static_cast<double>(out.Stats().droppedSlow);
  out.Stop();
}
BENCHMARK(BM_SbsOutputPublish)->Arg(0)->Arg(1)->Arg(4)->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
