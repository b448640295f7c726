// The two things feedsim serves: the live simulated sky, one stream per
// receiver, and a recording replayed with its original timing.
#pragma once

#include <memory>
#include <string>
#include <stop_token>
#include <vector>

#include "internal/sim/faults.h"
#include "internal/sim/feed_server.h"
#include "internal/sim/replay.h"
#include "internal/sim/sky.h"
#include "internal/sim/truth.h"

namespace corvane::sim {

// Runs the sky in real time until `stop`: every 50 ms the frames each
// receiver heard go to its server; `truth` (may be null) gets every second.
void RunLiveFeed(Sky& sky, const std::vector<FeedTarget*>& servers, const FaultConfig& faults, uint64_t seed,
                 TruthWriter* truth, std::stop_token stop);

// Replays `recording` to every server at `speed` times its original pace
// until the end (or forever with `loop`) or `stop`. True when it ran to the end.
bool RunTimedReplay(const Recording& recording, double speed, bool loop, const std::vector<FeedTarget*>& servers,
                    const FaultConfig& faults, uint64_t seed, std::stop_token stop);

// Writes `seconds` of what the sky's first receiver hears to a Beast file, as
// fast as it can be computed. Returns the number of frames.
common::Result<uint64_t> RecordSky(Sky& sky, double seconds, const FaultConfig& faults, uint64_t seed,
                                   const std::string& path);

}  // namespace corvane::sim
