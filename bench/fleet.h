// The benchmark fleet of the web server's benchmarks: positioned aircraft
// whose histories are full, in a merger with one receiver, kept fresh once a
// second as a receiver would.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "internal/common/bounded_queue.h"
#include "internal/merger/merger.h"

namespace corvane::bench {

inline constexpr int kUpdatesPerAircraft = 600;  // more than the 500-point history limit

inline modes::Aircraft Record(int n, int step) {
  modes::Aircraft a;
  a.ICAO24 = 0x400000 + static_cast<uint32_t>(n);
  a.Callsign = "BNCH" + std::to_string(n);
  a.Latitude = 50.0 + n * 0.01 + step * 0.0001;
  a.Longitude = 1.0 + n * 0.01 + step * 0.0001;
  a.Altitude = 30000 + step;
  a.VerticalRate = 64;
  a.GroundSpeed = 420 + step % 10;
  a.Track = 90;
  a.Squawk = "1000";
  return a;
}

// Registers the receiver "bench" and gives `aircraft` aircraft full
// histories, their points 50 ms apart up to now.
inline void FillFleet(merger::Merger& m, int aircraft) {
  auto rx = std::make_shared<merger::SourceConfig>();
  rx->ID = "bench";
  rx->Name = "Bench";
  rx->Latitude = 50.5;
  rx->Longitude = 1.5;
  m.AddSource(*rx);
  const common::Time now = common::Time::Now();
  for (int step = 0; step < kUpdatesPerAircraft; ++step) {
    const common::Time at = now.Add(-std::chrono::milliseconds(50) * (kUpdatesPerAircraft - step));
    for (int n = 0; n < aircraft; ++n) m.UpdateAircraft("bench", Record(n, step), -20.0 - n % 20, at);
  }
}

// One record per aircraft each second until `stop`.
inline void FeedFleet(merger::Merger& m, int aircraft, std::stop_token stop) {
  for (int step = kUpdatesPerAircraft; !stop.stop_requested(); ++step) {
    for (int n = 0; n < aircraft; ++n) m.UpdateAircraft("bench", Record(n, step), -20, common::Time::Now());
    common::SleepFor(std::chrono::seconds(1), stop);
  }
}

// Resident and peak resident memory of this process, in MiB.
inline std::pair<double, double> MemoryMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  double rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atof(line.c_str() + 6) / 1024;
  }
  return {rss, hwm};
}

}  // namespace corvane::bench
