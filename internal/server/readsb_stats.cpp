#include "internal/server/readsb_stats.h"

#include <utility>

#include "internal/server/readsb.h"

namespace corvane::server {
namespace {

uint64_t Minus(uint64_t newer, uint64_t older) { return newer >= older ? newer - older : 0; }

void WriteCounts(common::JsonWriter& w, const ReceiverCounts& c) {
  w.BeginObject();
  w.PlainKey("received");
  w.Uint(c.received);
  w.PlainKey("messages");
  w.Uint(c.merged);
  w.PlainKey("too_short");
  w.Uint(c.tooShort);
  w.PlainKey("bad_parity");
  w.Uint(c.parity);
  w.PlainKey("reconnects");
  w.Uint(c.reconnects);
  w.EndObject();
}

void WritePeriod(common::JsonWriter& w, const StatsPeriod& p) {
  const ReceiverCounts sum = p.Sum();
  w.BeginObject();
  w.PlainKey("start");
  w.Double(readsbSeconds(p.start));
  w.PlainKey("end");
  w.Double(readsbSeconds(p.end));
  w.PlainKey("messages");
  w.Uint(sum.merged);
  // Every receiver is a network feed: the "remote" block of the reference
  // decoder, with nothing corrected.
  w.PlainKey("remote");
  w.BeginObject();
  w.PlainKey("modeac");
  w.Uint(sum.tooShort);
  w.PlainKey("modes");
  w.Uint(Minus(sum.received, sum.tooShort));
  w.PlainKey("bad");
  w.Uint(sum.parity);
  w.PlainKey("accepted");
  w.BeginArray();
  w.Uint(sum.merged);
  w.EndArray();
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

ReceiverCounts StatsPeriod::Sum() const {
  ReceiverCounts s;
  for (const auto& [id, c] : receivers) {
    s.received += c.received;
    s.merged += c.merged;
    s.tooShort += c.tooShort;
    s.parity += c.parity;
    s.reconnects += c.reconnects;
  }
  return s;
}

StatsPeriod Difference(const StatsSample& older, const StatsSample& newer) {
  StatsPeriod p;
  p.start = older.at;
  p.end = newer.at;
  for (const auto& [id, n] : newer.receivers) {
    ReceiverCounts o;
    if (auto it = older.receivers.find(id); it != older.receivers.end()) o = it->second;
    p.receivers[id] = ReceiverCounts{Minus(n.received, o.received), Minus(n.merged, o.merged),
                                     Minus(n.tooShort, o.tooShort), Minus(n.parity, o.parity),
                                     Minus(n.reconnects, o.reconnects)};
  }
  return p;
}

StatsHistory::StatsHistory(common::Time start) : start_(start) { boundaries_.push_back(StatsSample{start, {}}); }

void StatsHistory::Add(StatsSample boundary) {
  boundaries_.push_back(std::move(boundary));
  while (boundaries_.size() > kKeep) boundaries_.pop_front();
}

StatsPeriods StatsHistory::Compute(const StatsSample& now) const {
  StatsPeriods out;
  const size_t last = boundaries_.size() - 1;
  auto minutes = [&](size_t n) { return Difference(boundaries_[last >= n ? last - n : 0], boundaries_[last]); };
  out.latest = Difference(boundaries_[last], now);
  out.last1min = minutes(1);
  out.last5min = minutes(5);
  out.last15min = minutes(15);
  out.total = Difference(StatsSample{start_, {}}, now);
  return out;
}

void WriteReadsbStats(common::JsonWriter& w, const StatsPeriods& periods, const common::Time& now,
                      size_t withPosition, size_t withoutPosition) {
  w.BeginObject();
  w.PlainKey("now");
  w.Double(readsbSeconds(now));
  w.PlainKey("aircraft_with_pos");
  w.Uint(withPosition);
  w.PlainKey("aircraft_without_pos");
  w.Uint(withoutPosition);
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
