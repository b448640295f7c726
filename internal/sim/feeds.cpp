/*
 * Drives the simulated sky or a recording against the clock and turns the resulting frames into
 * byte chunks for the feed targets. RunLiveFeed advances the sky to the present on each tick and
 * gives every receiver its own chunk, while RunTimedReplay sends one shared chunk to all targets.
 * RecordSky runs the same steps without waiting and writes to a file. Frames pass through a
 * FaultInjector on the way out, seeded from the caller's seed. The two timed loops run on the
 * calling thread and check the stop token between steps.
 */
#include "internal/sim/feeds.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "internal/common/bounded_queue.h"
#include "internal/common/log.h"
#include "internal/sim/framing.h"

namespace corvane::sim {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(50);

double UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

void RunLiveFeed(Sky& sky, const std::vector<FeedTarget*>& servers, const FaultConfig& faults, uint64_t seed,
                 TruthWriter* truth, std::stop_token stop) {
  std::vector<FaultInjector> injectors;
  // A separate seed per receiver gives each its own fault sequence: seed + 101 for the first, seed
  // + 202 for the second. RecordSky uses seed + 101 too, matching the first receiver.
  for (size_t r = 0; r < servers.size(); ++r) injectors.emplace_back(faults, seed + 101 * (r + 1));
  const auto start = Clock::now();
  // The Unix time at which the sky's clock read zero, so adding sky.time() gives a wall-clock
  // time.
  const double wall_start = UnixSeconds(std::chrono::system_clock::now()) - sky.time();
  const double sky_start = sky.time();
  double next_truth = std::floor(sky.time());
  std::vector<std::vector<ReceivedFrame>> heard(servers.size());
  // Runs the sky on to `t` and hands each receiver's frames to its server.
  auto advance = [&](double t) {
    for (auto& h : heard) h.clear();
    sky.AdvanceTo(t, heard);
    for (size_t r = 0; r < servers.size() && r < heard.size(); ++r) {
      auto chunk = std::make_shared<std::string>();
      for (const ReceivedFrame& f : heard[r]) {
        injectors[r].AppendFrame(*chunk, FrameType(f.payload.size()), f.timestamp, f.signal, f.payload);
      }
      servers[r]->Broadcast(std::move(chunk));
    }
  };
  auto next_tick = start;
  while (!stop.stop_requested()) {
    const double now = sky_start + std::chrono::duration<double>(Clock::now() - start).count();
    // Truth is taken at whole seconds: the sky stops there first.
    while (truth && next_truth <= now) {
      // The sky may start between whole seconds. From 12.3, next_truth is 12, so the first record
      // is taken at 12.3 and the next at 13.
      advance(std::max(next_truth, sky.time()));
      truth->Write(wall_start + sky.time(), sky.traffic().aircraft());
      next_truth += 1.0;
    }
    advance(now);
    // Counting from the planned tick, not from the present, keeps the time spent working from
    // adding up as drift.
    next_tick += kTick;
    const auto wait = next_tick - Clock::now();
    if (wait > Clock::duration::zero() && !common::SleepFor(wait, stop)) break;
    if (wait < -std::chrono::seconds(1)) next_tick = Clock::now();  // fell far behind: do not race to catch up
  }
}

bool RunTimedReplay(const Recording& recording, double speed, bool loop, const std::vector<FeedTarget*>& servers,
                    const FaultConfig& faults, uint64_t seed, std::stop_token stop) {
  const auto& frames = recording.frames;
  // Returns even with `loop` set, which would otherwise spin without ever sleeping.
  if (frames.empty()) return true;
  FaultInjector injector(faults, seed);
  do {
    const auto start = Clock::now();
    size_t i = 0;
    while (i < frames.size()) {
      if (stop.stop_requested()) return false;
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count() * speed;
      // Everything due within the next few milliseconds goes out together.
      auto chunk = std::make_shared<std::string>();
      // Offsets are in recording time, so the 5 ms margin is scaled too: at speed 10 it covers
      // 0.05 s of the recording.
      while (i < frames.size() && recording.offsets[i] <= elapsed + 0.005 * speed) {
        const beast::Message& m = frames[i++];
        injector.AppendFrame(*chunk, m.Type, m.Timestamp, m.Signal, m.Data);
      }
      for (FeedTarget* s : servers) s->Broadcast(chunk);
      if (i < frames.size()) {
        // Converts recording time back to real time, so speed must be above zero. With the next
        // frame at 12 s, 10 s elapsed and speed 4, the wait is 0.5 s. Longer waits are split into
        // pieces of at most 1 s, with elapsed measured afresh after each.
        const double wait_s = (recording.offsets[i] - elapsed) / speed;
        if (wait_s > 0 && !common::SleepFor(std::chrono::duration<double>(std::min(wait_s, 1.0)), stop)) {
          return false;
        }
      }
    }
    if (loop) common::log::Printf("replay: end of recording, starting over");
  } while (loop);
  return true;
}

common::Result<uint64_t> RecordSky(Sky& sky, double seconds, const FaultConfig& faults, uint64_t seed,
                                   const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return common::Error::FromErrno(errno, "cannot create " + path);
  FaultInjector injector(faults, seed + 101);
  std::vector<std::vector<ReceivedFrame>> heard;
  uint64_t frames = 0;
  std::string chunk;
  const double start = sky.time();
  // Whole one-second steps: 2.5 seconds records two. The small tolerance keeps rounding in the sum
  // from losing the last step.
  for (double t = start + 1; t <= start + seconds + 1e-9; t += 1) {
    heard.assign(1, {});
    sky.AdvanceTo(t, heard);
    chunk.clear();
    for (const ReceivedFrame& fr : heard[0]) {
      injector.AppendFrame(chunk, FrameType(fr.payload.size()), fr.timestamp, fr.signal, fr.payload);
    }
    frames += heard[0].size();
    if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) {
      // Saved first, because fclose may change errno.
      const int err = errno;
      std::fclose(f);
      return common::Error::FromErrno(err, "writing " + path);
    }
  }
  // fclose flushes what stdio still buffers, so a full disk may show up only here.
  if (std::fclose(f) != 0) return common::Error::FromErrno(errno, "writing " + path);
  return frames;
}

}  // namespace corvane::sim
