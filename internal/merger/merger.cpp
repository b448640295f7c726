// Write side of the store: source registration and the per-record merge.
#include "internal/merger/merger.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

namespace corvane::merger {
namespace {

// Asks for every cache line of the `n` bytes at `p`, for writing or not.
template <int kWrite>
void PrefetchLines(const void* p, size_t n) {
  const uintptr_t last = reinterpret_cast<uintptr_t>(p) + n - 1;
  for (uintptr_t line = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63}; line <= last; line += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(line), kWrite);
  }
}

}  // namespace

Merger::Merger(const common::Clock& clock) : clock_(clock) {}

std::unique_ptr<Merger> NewMerger(const common::Clock& clock) { return std::make_unique<Merger>(clock); }

void Merger::AddSource(const SourceConfig& config) {
  const SourceName name(config.ID);
  auto source = std::make_unique<Source>(config);
  const Origin made = MakeOrigin(config.Latitude, config.Longitude);
  std::unique_lock lock(sources_mu_);
  auto same = std::find_if(origins_.begin(), origins_.end(),
                           [&](const auto& o) { return o->lat == made.lat && o->lon == made.lon; });
  if (same == origins_.end()) same = origins_.insert(same, std::make_unique<const Origin>(made));
  const Origin* origin = same->get();
  Source* raw = source.get();
  sources_[config.ID] = std::move(source);
  auto it =
      std::find_if(sources_by_name_.begin(), sources_by_name_.end(), [&](const auto& e) { return e.name == name; });
  if (it != sources_by_name_.end()) {
    *it = Registered{name, raw, origin};
  } else {
    sources_by_name_.push_back(Registered{name, raw, origin});
  }
}

void Merger::RemoveSource(const std::string& sourceID) {
  const SourceName name(sourceID);
  std::unique_lock lock(sources_mu_);
  sources_.erase(sourceID);
  std::erase_if(sources_by_name_, [&](const Registered& r) { return r.name == name; });
}

void Merger::SetMaxAircraft(size_t max) { max_aircraft_.store(max, std::memory_order_relaxed); }

size_t Merger::MaxAircraft() const { return max_aircraft_.load(std::memory_order_relaxed); }

size_t Merger::StoredAircraft() const { return tracked_.load(std::memory_order_relaxed); }

size_t Merger::UpdateWindowSize(uint32_t icao) const {
  const Shard& shard = shardOf(icao);
  std::unique_lock lock(shard.mu);
  const Entry* e = shard.aircraft.find(icao);
  return e ? e->metric.updates.size() : 0;
}

void Merger::SetSourceActive(const std::string& sourceID, bool active) {
  std::unique_lock lock(sources_mu_);
  if (auto it = sources_.find(sourceID); it != sources_.end()) it->second->Active = active;
}

void Merger::UpdateAircraft(const std::string& sourceID, const modes::Aircraft& aircraft, double signal,
                            common::Time receivedAt) {
  const SourceName name(sourceID);  // interned before any lock: it may lock its own table
  const Reporter reporter = report(name, 1, receivedAt);
  Shard& shard = shardOf(aircraft.ICAO24);
  std::unique_lock lock(shard.mu);
  updateLocked(shard, name, sourceID, reporter, aircraft, signal, -1, receivedAt);
}

void Merger::UpdateAircraftBatch(const std::string& sourceID, std::span<Update> updates) {
  if (updates.empty()) return;
  batch_writers_.fetch_add(1, std::memory_order_relaxed);
  struct Leave {
    std::atomic<int>& writers;
    ~Leave() { writers.fetch_sub(1, std::memory_order_relaxed); }
  } leave{batch_writers_};
  const SourceName name(sourceID);
  const Reporter reporter = report(name, updates.size(), updates.back().receivedAt);
  // The run sorted by shard, each aircraft's records kept in order: a shard's
  // lock is taken once per run, and a shard another writer holds is passed
  // over and visited again at the end instead of waited for.
  // The addresses are read once, in order, into a compact list: a long run's
  // records do not fit a core's cache, and the passes after read them in the
  // shards' order.
  BatchScratch& scratch = batchScratch();
  std::vector<uint32_t>& order = scratch.order;
  std::vector<uint32_t>& icaos = scratch.icaos;
  order.resize(updates.size());
  icaos.resize(updates.size());
  std::array<uint32_t, kShards + 1> first{};
  for (size_t i = 0; i < updates.size(); ++i) {
    icaos[i] = updates[i].aircraft.ICAO24;
    ++first[ShardIndex(icaos[i]) + 1];
  }
  for (size_t i = 1; i <= kShards; ++i) first[i] += first[i - 1];
  {
    std::array<uint32_t, kShards> next;
    std::copy(first.begin(), first.end() - 1, next.begin());
    for (size_t i = 0; i < updates.size(); ++i) order[next[ShardIndex(icaos[i])]++] = static_cast<uint32_t>(i);
  }
  auto mergeShard = [&](size_t s) {  // under shard s's write lock
    // Every entry of the shard's records asked for at once: their misses
    // overlap instead of each merge waiting for its own in turn. A shard's
    // records are often one aircraft's in a row: its entry is asked for once.
    const Entry* asked = nullptr;
    for (size_t k = first[s]; k < first[s + 1]; ++k) {
      const Entry* e = shards_[s].aircraft.find(icaos[order[k]]);
      if (e != nullptr && e != asked) prefetch(*e);
      asked = e;
    }
    for (size_t k = first[s]; k < first[s + 1]; ++k) {
      // The next record asked for while this one merges.
      if (k + 1 < first[s + 1]) prefetchRecord(updates[order[k + 1]]);
      const Update& u = updates[order[k]];
      updateLocked(shards_[s], name, sourceID, reporter, u.aircraft, u.signal, u.signalByte, u.receivedAt);
    }
  };
  std::array<uint8_t, kShards> busy;
  size_t nbusy = 0;
  for (size_t s = 0; s < kShards; ++s) {
    if (first[s] == first[s + 1]) continue;
    std::unique_lock lock(shards_[s].mu, std::try_to_lock);
    if (!lock) {
      busy[nbusy++] = static_cast<uint8_t>(s);
      continue;
    }
    mergeShard(s);
  }
  for (size_t b = 0; b < nbusy; ++b) {
    std::unique_lock lock(shards_[busy[b]].mu);
    mergeShard(busy[b]);
  }
}

void Merger::prefetch(const Entry& entry) {
  // Every line the entry spans: heap blocks start on 16 bytes, so the
  // entry's last bytes (the position time and the update rate, written by
  // every record) often lie on a line of their own.
  PrefetchLines<1>(&entry, sizeof(Entry));
}

void Merger::prefetchRecord(const Update& u) { PrefetchLines<0>(&u, sizeof(Update)); }

// Scratch for UpdateAircraftBatch, one per writing thread.
Merger::BatchScratch& Merger::batchScratch() {
  thread_local BatchScratch scratch;
  return scratch;
}

Merger::Reporter Merger::report(const SourceName& name, size_t records, const common::Time& last) {
  Reporter reporter;
  std::unique_lock lock(sources_mu_);
  for (Registered& r : sources_by_name_) {
    if (!(r.name == name)) continue;
    Source* source = r.source;
    // The source's own fields count its records as they are handed over;
    // the aircraft's follow under their shards' locks.
    source->LastSeen = last;
    source->Messages += static_cast<int64_t>(records);
    source->Active = true;
    reporter.origin = r.origin;
    break;
  }
  return reporter;
}

void Merger::updateLocked(Shard& shard, const SourceName& name, const std::string& sourceID, const Reporter& reporter,
                          const modes::Aircraft& record, double signal, int signalByte,
                          const common::Time& receivedAt) {
  if (tracked_.load(std::memory_order_relaxed) >= max_aircraft_.load(std::memory_order_relaxed) &&
      shard.aircraft.find(record.ICAO24) == nullptr) {
    // Full: a flood of invented addresses must not push real aircraft out.
    // (Writers of other shards may each add one more before they see it.)
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto [found, created] = shard.aircraft.try_emplace(record.ICAO24);
  Entry& entry = *found;
  // The update window's ends are in a block of their own: ask for them
  // before the merge, so that their misses overlap its work.
  entry.metric.updates.prefetch();
  AircraftState& state = entry.state;
  if (created) {
    tracked_.fetch_add(1, std::memory_order_relaxed);
    tracks_all_.fetch_add(1, std::memory_order_relaxed);
    state.Aircraft = record;
    state.FirstSeen = receivedAt;
  }

  size_t index = 0;
  while (index < entry.levels.size() && !(entry.levels[index].name == name)) ++index;
  if (index == entry.levels.size()) {
    SourceData fresh;
    fresh.SourceID = sourceID;
    const auto it = state.Sources.emplace(sourceID, std::move(fresh)).first;
    index = static_cast<size_t>(it - state.Sources.begin());
    entry.levels.insert(index, SourceLevel{name, 0});
  }
  SourceLevel& l = entry.levels[index];
  l.level = signal;
  l.messages++;
  l.lastSeen = receivedAt;

  const bool positioned = record.HasPosition();
  if (positioned) l.lastPosition = receivedAt;
  if (reporter.origin != nullptr && positioned) {
    l.origin = reporter.origin;
    l.latitude = record.Latitude;
    l.longitude = record.Longitude;
  }

  if (created) {
    // Every rule leaves a freshly created record as it is; only the position
    // names its source and time.
    if (positioned) {
      state.PositionSource = sourceID;
      state.PositionTime = receivedAt;
    }
  } else {
    double best = -999;
    if (positioned) {
      for (const SourceLevel& other : entry.levels) {
        const auto at = other.lastPosition.steady;
        if (other.level > best && at != common::SteadyClock::time_point{} &&
            receivedAt.steady - at <= kPositionWindow) {
          best = other.level;
        }
      }
    }
    mergeRecord(state, record, sourceID, signal, best, receivedAt);
  }

  updateHistories(state, record, name, signal, signalByte, receivedAt);
  updateUpdateRate(entry, receivedAt);

  state.LastUpdate = receivedAt;
  state.TotalMessages++;
}

}  // namespace corvane::merger
