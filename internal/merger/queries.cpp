// Read side of the store: snapshots, statistics and stale expiry.
#include <malloc.h>

#include <chrono>
#include <mutex>

#include "internal/merger/merger.h"

namespace corvane::merger {
namespace {

double Seconds(common::Duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// `to` made `from` without its histories, reusing the memory `to` holds.
void AssignWithoutHistories(AircraftState& to, const AircraftState& from) {
  // Every member is named: one added later fails to compile here.
  [[maybe_unused]] const auto& [aircraft, sources, first_seen, last_update, total_messages, positions, signals,
                                altitudes, speeds, position_time, update_rate, position_source, distance, bearing, age,
                                mlat_sources] = from;
  to.Aircraft = aircraft;
  to.Sources = sources;
  to.LastUpdate = last_update;
  to.FirstSeen = first_seen;
  to.TotalMessages = total_messages;
  to.Distance = distance;
  to.Bearing = bearing;
  to.Age = age;
  to.MLATSources = mlat_sources;
  to.PositionSource = position_source;
  to.PositionTime = position_time;
  to.UpdateRate = update_rate;
}

// `state` with its position history only.
AircraftState WithPositionsOnly(const AircraftState& state) {
  AircraftState s;
  AssignWithoutHistories(s, state);
  s.PositionHistory = state.PositionHistory;
  return s;
}

}  // namespace

DistanceBearing Merger::measured(const SourceLevel& level) {
  if (level.origin == nullptr) return {0, 0};
  return distanceBearingFrom(*level.origin, level.latitude, level.longitude);
}

// Age, each receiver's counters, distance and bearing, and the nearest
// one's, of a fresh copy of `entry`'s state.
void Merger::fillSnapshot(AircraftState& snap, const Entry& entry, common::Duration age) {
  snap.Age = Seconds(age);
  size_t i = 0;
  for (auto& [id, data] : snap.Sources) {
    const SourceLevel& level = entry.levels[i++];
    data.SignalLevel = level.level;
    data.Messages = level.messages;
    data.LastSeen = level.lastSeen;
    data.LastPosition = level.lastPosition;
    const DistanceBearing db = measured(level);
    data.Distance = db.distance;
    data.Bearing = db.bearing;
  }
  double nearest = 999999;
  for (const auto& [id, data] : snap.Sources) {
    if (data.Distance > 0 && data.Distance < nearest) {
      nearest = data.Distance;
      snap.Distance = data.Distance;
      snap.Bearing = data.Bearing;
    }
  }
}

template <class F>
void Merger::forEachFresh(F&& f) const {
  const common::Time now = clock_.Now();
  for (const Shard& shard : shards_) {
    std::unique_lock lock(shard.mu);
    shard.aircraft.for_each([&](uint32_t icao, const Entry& entry) {
      const common::Duration age = now.Since(entry.state.LastUpdate);
      if (age <= stale_timeout_) f(icao, entry, age);
    });
  }
}

// Each shard is copied under its own lock, so every aircraft in a
// snapshot is one consistent state, and writers of other shards go on.
AircraftMap Merger::GetAircraft(SnapshotHistories histories) const {
  AircraftMap result;
  result.reserve(tracked_.load(std::memory_order_relaxed));
  forEachFresh([&](uint32_t icao, const Entry& entry, common::Duration age) {
    AircraftState& snap = histories == SnapshotHistories::kAll
                              ? result.emplace(icao, entry.state).first->second
                              : result.emplace(icao, WithPositionsOnly(entry.state)).first->second;
    fillSnapshot(snap, entry, age);
  });
  return result;
}

void Merger::ForEachAircraft(const AircraftVisitor& f) const {
  // One state reused for every aircraft: its strings and containers keep
  // their memory from one to the next.
  AircraftState snap;
  forEachFresh([&](uint32_t icao, const Entry& entry, common::Duration age) {
    AssignWithoutHistories(snap, entry.state);
    fillSnapshot(snap, entry, age);
    f(icao, snap, entry.state.PositionHistory);
  });
}

Merger::AircraftCount Merger::CountAircraft(const std::function<bool(const AircraftState&)>& counted) const {
  AircraftCount count;
  forEachFresh([&](uint32_t, const Entry& entry, common::Duration) {
    ++count.tracked;
    if (counted(entry.state)) ++count.counted;
  });
  return count;
}

std::optional<AircraftState> Merger::GetAircraftByICAO(uint32_t icao) const {
  const Shard& shard = shardOf(icao);
  std::unique_lock lock(shard.mu);
  const Entry* entry = shard.aircraft.find(icao);
  if (entry == nullptr) return std::nullopt;
  const common::Duration age = clock_.Now().Since(entry->state.LastUpdate);
  if (age > stale_timeout_) return std::nullopt;
  std::optional<AircraftState> snap(entry->state);
  fillSnapshot(*snap, *entry, age);
  return snap;
}

std::vector<HeardAircraft> Merger::GetHeardBy(std::string_view sourceID) const {
  const common::Time now = clock_.Now();
  std::vector<HeardAircraft> result;
  for (const Shard& shard : shards_) {
    std::unique_lock lock(shard.mu);
    shard.aircraft.for_each([&](uint32_t icao, const Entry& entry) {
      const AircraftState& state = entry.state;
      if (now.Since(state.LastUpdate) > stale_timeout_) return;
      auto src = state.Sources.find(sourceID);
      if (src == state.Sources.end()) return;
      const SourceLevel& level = entry.levels[static_cast<size_t>(src - state.Sources.begin())];
      result.push_back({icao, state.Aircraft.Latitude, state.Aircraft.Longitude, state.Aircraft.Altitude,
                        measured(level).distance, level.level});
    });
  }
  return result;
}

std::vector<Source> Merger::GetSources() const {
  std::unique_lock lock(sources_mu_);
  std::vector<Source> result;
  result.reserve(sources_.size());
  for (const auto& [id, source] : sources_) result.push_back(*source);
  return result;
}

// The counts of each shard come from one pass under its lock, so
// "aircraft_by_sources" always adds up to "total_aircraft".
Statistics Merger::GetStatistics() const {
  const common::Time now = clock_.Now();
  Statistics stats;
  // Stale aircraft are gone from every snapshot at once, so from the counts
  // too, not only once the cleanup has removed them.
  for (const Shard& shard : shards_) {
    std::unique_lock lock(shard.mu);
    shard.aircraft.for_each([&](uint32_t, const Entry& entry) {
      if (now.Since(entry.state.LastUpdate) > stale_timeout_) return;
      stats.AircraftBySources[static_cast<int64_t>(entry.state.Sources.size())]++;
      stats.TotalMessages += entry.state.TotalMessages;
      stats.TotalAircraft++;
    });
  }
  std::unique_lock lock(sources_mu_);
  for (const auto& [id, source] : sources_) {
    if (source->Active) stats.ActiveSources++;
  }
  return stats;
}

void Merger::CleanupStale() {
  const common::Time now = clock_.Now();
  size_t removed = 0;
  size_t total = 0;
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mu);
    const size_t before = shard.aircraft.size();
    shard.aircraft.erase_if([&](uint32_t, const Entry& entry) {
      if (now.Since(entry.state.LastUpdate) <= stale_timeout_) return false;
      if (entry.state.TotalMessages == 1) tracks_single_.fetch_add(1, std::memory_order_relaxed);
      return true;
    });
    tracked_.fetch_sub(before - shard.aircraft.size(), std::memory_order_relaxed);
    removed += before - shard.aircraft.size();
    total += before;
  }
  // The allocator keeps freed history chunks for itself; hand them back to
  // the system when a good part of the sky has gone, so that a sky that
  // empties shrinks the process. Trimming holds the allocator's locks for a
  // while: not for the few aircraft that leave every half minute.
  if (removed > 0 && removed * 10 >= total) malloc_trim(0);
}

Merger::TrackCounts Merger::Tracks() const {
  return TrackCounts{tracks_all_.load(std::memory_order_relaxed), tracks_single_.load(std::memory_order_relaxed)};
}

}  // namespace corvane::merger
