/*
 * Turns running counters into counts per period and writes them as the stats.json body.
 * StatsHistory holds samples taken at boundaries, Compute subtracts pairs of them through
 * Difference, and WriteReadsbStats prints the resulting periods. The counters are only ever
 * subtracted here, not reset, so one sample can serve several periods.
 */
#include "internal/server/readsb_stats.h"

#include <string_view>
#include <utility>

#include "internal/server/readsb.h"

namespace corvane::server {
namespace {

// Stops at 0 when a counter has gone back, for example after a restart: 3 after 10 gives 0, where
// plain unsigned subtraction would wrap to a huge number.
uint64_t Minus(uint64_t newer, uint64_t older) { return newer >= older ? newer - older : 0; }

void Field(common::JsonWriter& w, std::string_view key, uint64_t v) {
  w.PlainKey(key);
  w.Uint(v);
}

void WriteCounts(common::JsonWriter& w, const ReceiverCounts& c) {
  w.BeginObject();
  Field(w, "received", c.received);
  Field(w, "messages", c.merged);
  Field(w, "too_short", c.tooShort);
  Field(w, "bad_parity", c.parity);
  Field(w, "reconnects", c.reconnects);
  w.EndObject();
}

// readsb's CPR block: every decode here is a global one (a pair), so the
// local and filter counters stay zero.
void WriteCpr(common::JsonWriter& w, const client::CprStatus& c) {
  w.BeginObject();
  Field(w, "surface", c.surface);
  Field(w, "airborne", c.airborne);
  Field(w, "global_ok", c.globalOK);
  Field(w, "global_bad", c.globalBad);
  Field(w, "global_range", 0);
  Field(w, "global_speed", 0);
  Field(w, "global_skipped", c.globalSkipped);
  Field(w, "local_ok", 0);
  Field(w, "local_aircraft_relative", 0);
  Field(w, "local_receiver_relative", 0);
  Field(w, "local_skipped", 0);
  Field(w, "local_range", 0);
  Field(w, "local_speed", 0);
  Field(w, "filtered", 0);
  w.EndObject();
}

void WritePeriod(common::JsonWriter& w, const StatsPeriod& p) {
  // The top-level messages, "remote" and "cpr" all come from this one sum, so they agree with each
  // other and with the "receivers" entries below.
  const ReceiverCounts sum = p.Sum();
  w.BeginObject();
  w.PlainKey("start");
  w.Double(readsbSeconds(p.start));
  w.PlainKey("end");
  w.Double(readsbSeconds(p.end));
  Field(w, "messages", sum.merged);
  // Every receiver is a network feed: the "remote" block of the reference
  // decoder, with nothing corrected.
  w.PlainKey("remote");
  w.BeginObject();
  Field(w, "modeac", sum.tooShort);
  // Frames too short for Mode S are counted under "modeac", so they are taken out here: 100
  // received with 8 too short gives 92.
  Field(w, "modes", Minus(sum.received, sum.tooShort));
  Field(w, "bad", sum.parity);
  w.PlainKey("accepted");
  w.BeginArray();
  w.Uint(sum.merged);
  w.EndArray();
  w.EndObject();
  w.PlainKey("cpr");
  WriteCpr(w, sum.cpr);
  // Under readsb's thread names: the receivers' decoding threads stand for
  // its demodulator, their reading threads for its reader.
  w.PlainKey("cpu");
  w.BeginObject();
  Field(w, "demod", p.process.cpu.decoding);
  Field(w, "reader", p.process.cpu.reading);
  Field(w, "background", p.process.cpu.other);
  w.EndObject();
  w.PlainKey("tracks");
  w.BeginObject();
  Field(w, "all", p.process.tracksAll);
  Field(w, "single_message", p.process.tracksSingle);
  Field(w, "unreliable", 0);
  w.EndObject();
  w.PlainKey("receivers");
  w.BeginObject();
  for (const auto& [id, counts] : p.receivers) {
    w.Key(id);
    WriteCounts(w, counts);
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace

// A counter added to ReceiverCounts has to be added here and in Difference too, or the sums will
// miss it.
ReceiverCounts StatsPeriod::Sum() const {
  ReceiverCounts s;
  for (const auto& [id, c] : receivers) {
    s.received += c.received;
    s.merged += c.merged;
    s.tooShort += c.tooShort;
    s.parity += c.parity;
    s.reconnects += c.reconnects;
    s.cpr += c.cpr;
  }
  return s;
}

// Goes by the receivers of `newer`: one that is missing from `older` counts from its beginning,
// and one that only `older` knows is dropped.
StatsPeriod Difference(const StatsSample& older, const StatsSample& newer) {
  StatsPeriod p;
  p.start = older.at;
  p.end = newer.at;
  for (const auto& [id, n] : newer.receivers) {
    ReceiverCounts o;
    if (auto it = older.receivers.find(id); it != older.receivers.end()) o = it->second;
    // Filled by position with values of one type, so the order must follow the struct's
    // declaration; a swapped pair would still compile. The same goes for the two initializers
    // below.
    const client::CprStatus cpr{Minus(n.cpr.airborne, o.cpr.airborne), Minus(n.cpr.surface, o.cpr.surface),
                                Minus(n.cpr.globalOK, o.cpr.globalOK), Minus(n.cpr.globalBad, o.cpr.globalBad),
                                Minus(n.cpr.globalSkipped, o.cpr.globalSkipped)};
    p.receivers[id] =
        ReceiverCounts{Minus(n.received, o.received), Minus(n.merged, o.merged),         Minus(n.tooShort, o.tooShort),
                       Minus(n.parity, o.parity),     Minus(n.reconnects, o.reconnects), cpr};
  }
  const ProcessCounts& n = newer.process;
  const ProcessCounts& o = older.process;
  p.process = ProcessCounts{Minus(n.tracksAll, o.tracksAll), Minus(n.tracksSingle, o.tracksSingle),
                            common::ThreadCpu{Minus(n.cpu.reading, o.cpu.reading),
                                              Minus(n.cpu.decoding, o.cpu.decoding), Minus(n.cpu.other, o.cpu.other)}};
  return p;
}

// The empty sample at the start means there is a boundary to subtract from before the first Add.
StatsHistory::StatsHistory(common::Time start) : start_(start) { boundaries_.push_back(StatsSample{start, {}, {}}); }

void StatsHistory::Add(StatsSample boundary) {
  // The oldest boundaries go first. Compute looks back 15 steps from the newest, which takes 16
  // boundaries.
  boundaries_.push_back(std::move(boundary));
  while (boundaries_.size() > kKeep) boundaries_.pop_front();
}

StatsPeriods StatsHistory::Compute(const StatsSample& now) const {
  StatsPeriods out;
  const size_t last = boundaries_.size() - 1;
  // Counts boundaries, not time, so the names hold only if one is added each minute. With too few
  // it starts at the oldest: of 4 boundaries, minutes(5) covers the 3 gaps there are. With one,
  // the period is empty.
  auto minutes = [&](size_t n) { return Difference(boundaries_[last >= n ? last - n : 0], boundaries_[last]); };
  out.latest = Difference(boundaries_[last], now);
  out.last1min = minutes(1);
  out.last5min = minutes(5);
  out.last15min = minutes(15);
  // Uses start_ because the first boundary may have been dropped by now. Subtracting an empty
  // sample leaves the counters of `now` as they are.
  out.total = Difference(StatsSample{start_, {}, {}}, now);
  return out;
}

void WriteReadsbStats(common::JsonWriter& w, const StatsPeriods& periods, const common::Time& now, size_t withPosition,
                      size_t withoutPosition) {
  w.BeginObject();
  w.PlainKey("now");
  w.Double(readsbSeconds(now));
  Field(w, "aircraft_with_pos", withPosition);
  Field(w, "aircraft_without_pos", withoutPosition);
  w.PlainKey("latest");
  WritePeriod(w, periods.latest);
  w.PlainKey("last1min");
  WritePeriod(w, periods.last1min);
  w.PlainKey("last5min");
  WritePeriod(w, periods.last5min);
  w.PlainKey("last15min");
  WritePeriod(w, periods.last15min);
  w.PlainKey("total");
  WritePeriod(w, periods.total);
  w.EndObject();
}

}  // namespace corvane::server
