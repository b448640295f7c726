// Write side of the store: source registration and the per-record merge.
#include "internal/merger/merger.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace corvane::merger {

Merger::Merger(const common::Clock& clock) : clock_(clock) {}

std::unique_ptr<Merger> NewMerger(const common::Clock& clock) { return std::make_unique<Merger>(clock); }

void Merger::AddSource(std::shared_ptr<Source> source) {
  if (!source) return;
  const SourceName name(source->ID);
  std::unique_lock lock(mu_);
  Source* raw = source.get();
  sources_[source->ID] = std::move(source);
  const Origin origin = MakeOrigin(raw->Latitude, raw->Longitude);
  auto it = std::find_if(sourcesByName_.begin(), sourcesByName_.end(), [&](const auto& e) { return e.name == name; });
  if (it != sourcesByName_.end()) {
    *it = Registered{name, raw, origin};
  } else {
    sourcesByName_.push_back(Registered{name, raw, origin});
  }
}

void Merger::SetSourceActive(const std::string& sourceID, bool active) {
  std::unique_lock lock(mu_);
  if (auto it = sources_.find(sourceID); it != sources_.end()) it->second->Active = active;
}

void Merger::UpdateAircraft(const std::string& sourceID, modes::Aircraft aircraft, double signal,
                            common::Time receivedAt) {
  const SourceName name(sourceID);  // interned before the lock: it may lock its own table
  std::unique_lock lock(mu_);
  updateLocked(name, sourceID, std::move(aircraft), signal, receivedAt);
}

void Merger::UpdateAircraftBatch(const std::string& sourceID, std::span<Update> updates) {
  if (updates.empty()) return;
  const SourceName name(sourceID);
  std::unique_lock lock(mu_);
  for (Update& u : updates) updateLocked(name, sourceID, std::move(u.aircraft), u.signal, u.receivedAt);
}

void Merger::updateLocked(const SourceName& name, const std::string& sourceID, modes::Aircraft&& aircraft,
                          double signal, const common::Time& receivedAt) {
  auto [found, created] = aircraft_.try_emplace(aircraft.ICAO24);
  Entry& entry = *found;
  AircraftState& state = entry.state;
  if (created) {
    tracksAll_.fetch_add(1, std::memory_order_relaxed);
    state.Aircraft = std::move(aircraft);
    state.FirstSeen = receivedAt;
  }
  // The record as handed over; after creation it is the state's own copy.
  const modes::Aircraft& record = created ? state.Aircraft : aircraft;

  size_t index = 0;
  while (index < entry.levels.size() && !(entry.levels[index].name == name)) ++index;
  if (index == entry.levels.size()) {
    SourceData fresh;
    fresh.SourceID = sourceID;
    const auto it = state.Sources.emplace(sourceID, std::move(fresh)).first;
    index = static_cast<size_t>(it - state.Sources.begin());
    entry.levels.insert(entry.levels.begin() + static_cast<std::ptrdiff_t>(index), SourceLevel{name, 0});
  }
  SourceData& data = (state.Sources.begin() + static_cast<std::ptrdiff_t>(index))->second;
  entry.levels[index].level = signal;
  data.SignalLevel = signal;
  data.Messages++;
  data.LastSeen = receivedAt;

  Registered* registered = nullptr;
  for (Registered& r : sourcesByName_) {
    if (r.name == name) {
      registered = &r;
      break;
    }
  }
  Source* source = registered ? registered->source : nullptr;
  const bool positioned = record.Latitude != 0 && record.Longitude != 0;
  if (source != nullptr && positioned) {
    Origin& origin = registered->origin;
    if (origin.lat != source->Latitude || origin.lon != source->Longitude) {
      origin = MakeOrigin(source->Latitude, source->Longitude);
    }
    const DistanceBearing db = distanceBearingFrom(origin, record.Latitude, record.Longitude);
    data.Distance = db.distance;
    data.Bearing = db.bearing;
  }

  if (created) {
    // Every rule leaves a freshly created record as it is; only the position
    // names its source.
    if (positioned) state.PositionSource = sourceID;
  } else {
    double best = -999;
    for (const SourceLevel& l : entry.levels) {
      if (l.level > best) best = l.level;
    }
    mergeRecord(state, record, sourceID, signal, best);
  }

  updateHistories(state, record, name, signal, receivedAt);
  updateUpdateRate(entry, receivedAt);

  if (source != nullptr) {
    source->LastSeen = receivedAt;
    source->Messages++;
    source->Active = true;
  }
  state.LastUpdate = receivedAt;
  state.TotalMessages++;
}

}  // namespace corvane::merger
