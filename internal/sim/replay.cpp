/*
 * Loads a recorded file into memory, works out when each frame is due, and serves the frames again
 * as encoded chunks. LoadRecording fills frames and offsets together, so both have one entry per
 * frame. RecordingSource shares the constant recording and keeps its own read position.
 */
#include "internal/sim/replay.h"

#include "internal/beast/parser.h"
#include "internal/beast/stream.h"
#include "internal/sim/framing.h"

namespace corvane::sim {

common::Result<Recording> LoadRecording(const std::string& path) {
  auto file = beast::FileStream::Open(path);
  if (!file) return common::Error::Wrap("cannot open recording: ", file.error());
  beast::Parser parser(**file, "replay", beast::ReaderMode::kDump);
  Recording rec;
  for (;;) {
    auto m = parser.ReadMessage();
    if (!m) {
      const common::Error& e = m.error();
      // End of file inside a frame also ends the load normally, keeping the frames read so far;
      // other errors discard them.
      if (e.Is(common::ErrorKind::kEndOfStream) || e.Is(common::ErrorKind::kUnexpectedEOF)) break;
      return common::Error::Wrap("reading " + path + ": ", e);
    }
    rec.frames.push_back(std::move(*m));
  }
  rec.offsets = ReplayOffsets(rec.frames);
  return rec;
}

std::vector<double> ReplayOffsets(const std::vector<beast::Message>& frames) {
  std::vector<double> out;
  out.reserve(frames.size());
  double at = 0;
  bool have_ref = false;
  uint64_t ref = 0;
  for (const beast::Message& m : frames) {
    const uint64_t ts = m.Timestamp & kTimestampMask;
    if (ts == 0 || ts == beast::kMLATTimestamp) {
      out.push_back(at);
      continue;
    }
    if (!have_ref) {
      have_ref = true;
      ref = ts;
    }
    const uint64_t delta = (ts - ref) & kTimestampMask;  // the counter wraps at 2^48
    // One tick back gives 2^48 - 1, beyond half the range, so ref stays and later frames are
    // measured from the furthest stamp.
    if (delta < (uint64_t{1} << 47)) {                   // forward, not a step back
      const double seconds = static_cast<double>(delta) / kTicksPerSecond;
      at += seconds > 60.0 ? 1.0 : seconds;
      ref = ts;
    }
    out.push_back(at);
  }
  return out;
}

RecordingSource::RecordingSource(std::shared_ptr<const Recording> recording, bool loop, const FaultConfig& faults,
                                 uint64_t seed, size_t frames_per_chunk)
    : recording_(std::move(recording)), loop_(loop), faults_(faults, seed), per_chunk_(frames_per_chunk) {}

std::shared_ptr<const std::string> RecordingSource::Next() {
  const auto& frames = recording_->frames;
  // Without this check a looping source would hand out empty chunks forever.
  if (frames.empty()) return nullptr;
  if (next_ >= frames.size()) {
    if (!loop_) return nullptr;
    // Rewinding waits for the next call, so a chunk never spans two passes and the last may be
    // short.
    next_ = 0;
  }
  auto chunk = std::make_shared<std::string>();
  chunk->reserve(per_chunk_ * 24);
  const size_t end = std::min(frames.size(), next_ + per_chunk_);
  for (; next_ < end; ++next_) {
    const beast::Message& m = frames[next_];
    faults_.AppendFrame(*chunk, m.Type, m.Timestamp, m.Signal, m.Data);
  }
  return chunk;
}

}  // namespace corvane::sim
