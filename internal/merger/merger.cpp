// Write side of the store: source registration and the per-record merge.
#include "internal/merger/merger.h"

#include <mutex>
#include <utility>

namespace corvane::merger {

Merger::Merger(const common::Clock& clock) : clock_(clock) {}

std::unique_ptr<Merger> NewMerger(const common::Clock& clock) { return std::make_unique<Merger>(clock); }

void Merger::AddSource(std::shared_ptr<Source> source) {
  if (!source) return;
  std::unique_lock lock(mu_);
  std::string id = source->ID;
  sources_[std::move(id)] = std::move(source);
}

void Merger::SetSourceActive(const std::string& sourceID, bool active) {
  std::unique_lock lock(mu_);
  if (auto it = sources_.find(sourceID); it != sources_.end()) it->second->Active = active;
}

void Merger::UpdateAircraft(const std::string& sourceID, modes::Aircraft aircraft, double signal,
                            common::Time receivedAt) {
  const SourceName name(sourceID);  // interned before the lock: it may lock its own table
  std::unique_lock lock(mu_);

  auto [it, created] = aircraft_.try_emplace(aircraft.ICAO24);
  Entry& entry = it->second;
  AircraftState& state = entry.state;
  if (created) {
    state.Aircraft = std::move(aircraft);
    state.FirstSeen = receivedAt;
  }
  // The record as handed over; after creation it is the state's own copy.
  const modes::Aircraft& record = created ? state.Aircraft : aircraft;

  auto sit = state.Sources.find(sourceID);
  if (sit == state.Sources.end()) {
    sit = state.Sources.emplace(sourceID, SourceData{}).first;
    sit->second.SourceID = sourceID;
  }
  SourceData& data = sit->second;
  data.SignalLevel = signal;
  data.Messages++;
  data.LastSeen = receivedAt;

  Source* source = nullptr;
  if (auto src = sources_.find(sourceID); src != sources_.end()) source = src->second.get();
  const bool positioned = record.Latitude != 0 && record.Longitude != 0;
  if (source != nullptr && positioned) {
    const DistanceBearing db = calculateDistanceBearing(source->Latitude, source->Longitude, record.Latitude,
                                                        record.Longitude);
    data.Distance = db.distance;
    data.Bearing = db.bearing;
  }

  if (created) {
    // Every rule leaves a freshly created record as it is; only the position
    // names its source.
    if (positioned) state.PositionSource = sourceID;
  } else {
    mergeAircraftData(state, record, sourceID);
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
