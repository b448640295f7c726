// Replay of a Beast recording: the frames of a file and the pacing that their
// 12 MHz timestamps give them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/beast/message.h"
#include "internal/common/result.h"
#include "internal/sim/faults.h"
#include "internal/sim/feed_server.h"

namespace corvane::sim {

struct Recording {
  std::vector<beast::Message> frames;
  // Seconds from the first frame at which each frame is due (speed 1).
  std::vector<double> offsets;
};

// Reads every frame of a Beast file (status frames and unknown types are
// skipped, a cut-off last frame is dropped).
common::Result<Recording> LoadRecording(const std::string& path);

// Due times from timestamps. Steps back in time (repeated or late frames),
// MLAT and zero timestamps send at once; a jump of more than 60 s (a break in
// the recording, a clock reset) is replayed as one second.
std::vector<double> ReplayOffsets(const std::vector<beast::Message>& frames);

// Pull-mode source: the whole recording as fast as the socket takes it, in
// chunks of about `frames_per_chunk` frames, again and again when looping.
class RecordingSource final : public ChunkSource {
 public:
  RecordingSource(std::shared_ptr<const Recording> recording, bool loop, const FaultConfig& faults, uint64_t seed,
                  size_t frames_per_chunk = 2000);
  std::shared_ptr<const std::string> Next() override;

 private:
  std::shared_ptr<const Recording> recording_;
  bool loop_;
  FaultInjector faults_;
  size_t per_chunk_;
  size_t next_ = 0;
};

}  // namespace corvane::sim
