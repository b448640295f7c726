// The counting periods of /data/stats.json, as readsb and dump1090 keep
// them: readings of every receiver's cumulative counters at minute
// boundaries, from which "latest" (since the last boundary), "last1min",
// "last5min", "last15min" and "total" (since start) are differences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "internal/client/feed_counters.h"
#include "internal/common/json_writer.h"
#include "internal/common/thread_cpu.h"
#include "internal/common/time.h"

namespace corvane::server {

struct ReceiverCounts {
  uint64_t received = 0;  // frames taken for decoding
  uint64_t merged = 0;    // frames merged
  uint64_t tooShort = 0;  // refused as too short (Mode A/C among them)
  uint64_t parity = 0;    // refused for their parity
  uint64_t reconnects = 0;
  client::CprStatus cpr{};  // its decoder's CPR work
};

// What the whole process counts beside the receivers.
struct ProcessCounts {
  uint64_t tracksAll = 0;     // aircraft states created
  uint64_t tracksSingle = 0;  // ... that expired after one record
  common::ThreadCpu cpu;      // milliseconds
};

// A reading of cumulative counters, by receiver ID.
struct StatsSample {
  common::Time at;
  std::map<std::string, ReceiverCounts> receivers;
  ProcessCounts process;
};

// What was counted from `start` to `end`.
struct StatsPeriod {
  common::Time start;
  common::Time end;
  std::map<std::string, ReceiverCounts> receivers;
  ProcessCounts process;

  ReceiverCounts Sum() const;
};

struct StatsPeriods {
  StatsPeriod latest;
  StatsPeriod last1min;
  StatsPeriod last5min;
  StatsPeriod last15min;
  StatsPeriod total;
};

class StatsHistory {
 public:
  // Boundaries kept: enough for the 15-minute period.
  static constexpr size_t kKeep = 16;

  // Counting starts at `start`, from zero.
  explicit StatsHistory(common::Time start);

  // A reading at the end of a minute.
  void Add(StatsSample boundary);
  // The periods, ending with the reading `now`. A period longer than what
  // has been sampled so far covers what there is.
  StatsPeriods Compute(const StatsSample& now) const;

 private:
  std::deque<StatsSample> boundaries_;  // oldest first; the zero start first until it ages out
  common::Time start_;
};

// `newer` minus `older`, receiver by receiver (a receiver missing from
// `older` counts from zero; a counter that went down gives zero).
StatsPeriod Difference(const StatsSample& older, const StatsSample& newer);

// The /data/stats.json body.
void WriteReadsbStats(common::JsonWriter& w, const StatsPeriods& periods, const common::Time& now, size_t withPosition,
                      size_t withoutPosition);

}  // namespace corvane::server
