// Merger: the one store of merged aircraft states and registered receivers.
//
// Source clients fold every decoded record in with UpdateAircraft; readers get
// self-contained snapshots (GetAircraft, GetSources, GetStatistics) that they
// may keep and serialise with no lock held. One reader/writer lock guards all
// data; nothing else is locked while it is held.
//
//   auto m = merger::NewMerger();
//   m->AddSource(source);
//   m->UpdateAircraft("rx1", record, -12.5, msg.ReceivedAt);
//   merger::AircraftMap snap = m->GetAircraft();
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/common/time.h"
#include "internal/merger/aircraft_table.h"
#include "internal/merger/ring.h"
#include "internal/merger/types.h"
#include "internal/modes/aircraft.h"

namespace corvane::merger {

inline constexpr size_t kHistoryLimit = 500;
inline constexpr common::Duration kStaleTimeout = std::chrono::seconds(60);
inline constexpr common::Duration kUpdateWindow = std::chrono::seconds(30);

struct DistanceBearing {
  double distance;  // km
  double bearing;   // degrees, 0 up to 360
};
// Haversine distance and initial bearing from point 1 to point 2 (degrees).
DistanceBearing calculateDistanceBearing(double lat1, double lon1, double lat2, double lon2);

// Point 1 of calculateDistanceBearing with its trigonometry done once: a
// receiver measures every positioned record from the same place.
struct Origin {
  double lat, lon;
  double sinPhi, cosPhi;
};
Origin MakeOrigin(double lat, double lon);
DistanceBearing distanceBearingFrom(const Origin& origin, double lat2, double lon2);

// Receive times of one aircraft's records of the last 30 seconds.
struct updateMetric {
  Ring<common::SteadyClock::time_point> updates;
};

class Merger {
 public:
  // `clock` supplies "now" for ages; it must outlive the merger.
  explicit Merger(const common::Clock& clock = common::Clock::Real());
  Merger(const Merger&) = delete;
  Merger& operator=(const Merger&) = delete;

  // Registers `source` under its ID, replacing an earlier one of the same ID.
  void AddSource(std::shared_ptr<Source> source);
  // Folds one decoded record from `sourceID` into its aircraft's state.
  void UpdateAircraft(const std::string& sourceID, modes::Aircraft aircraft, double signal,
                      common::Time receivedAt);
  // One decoded record with what UpdateAircraft takes beside it.
  struct Update {
    modes::Aircraft aircraft;
    double signal;
    common::Time receivedAt;
  };
  // UpdateAircraft for each record in order, under one taking of the lock:
  // a client with many receivers' worth of traffic hands over a batch at a
  // time instead of contending for the lock once per frame.
  void UpdateAircraftBatch(const std::string& sourceID, std::span<Update> updates);
  // Sets a registered source's Active flag (its client's connect/disconnect).
  void SetSourceActive(const std::string& sourceID, bool active);

  // Snapshot of every aircraft that is not stale, with Age, Distance and
  // Bearing filled in.
  AircraftMap GetAircraft() const;
  // The same snapshot of one aircraft; nothing when it is unknown or stale.
  // A request for one aircraft copies one state, not the whole store.
  std::optional<AircraftState> GetAircraftByICAO(uint32_t icao) const;
  // The aircraft that are not stale and that `sourceID` has heard, with that
  // receiver's reception data: what coverage views need, without copying
  // histories.
  std::vector<HeardAircraft> GetHeardBy(std::string_view sourceID) const;
  // Copies of the registered sources, in no defined order.
  std::vector<Source> GetSources() const;
  Statistics GetStatistics() const;
  // Removes aircraft silent for longer than the stale timeout.
  void CleanupStale();

  // Tracks since start: every state created, and those that expired after
  // a single record (as readsb's stats count them).
  struct TrackCounts {
    uint64_t all = 0;
    uint64_t singleMessage = 0;
  };
  TrackCounts Tracks() const;

 private:
  // Each source's interned name and latest level, in the order of
  // state.Sources: the per-record search and the best-level scan read one
  // small block instead of every SourceData.
  struct SourceLevel {
    SourceName name;
    double level;
  };
  struct Entry {
    AircraftState state;
    updateMetric metric;
    std::vector<SourceLevel> levels;
  };

  void updateLocked(const SourceName& name, const std::string& sourceID, modes::Aircraft&& aircraft,
                    double signal, const common::Time& receivedAt);
  void updateHistories(AircraftState& state, const modes::Aircraft& aircraft, SourceName sourceID,
                       double signal, const common::Time& timestamp);
  void updateUpdateRate(Entry& entry, const common::Time& timestamp);
  static void fillSnapshot(AircraftState& snap, common::Duration age);

  const common::Clock& clock_;
  mutable std::shared_mutex mu_;
  AircraftTable<Entry> aircraft_;  // each state with its updateMetric
  std::unordered_map<std::string, std::shared_ptr<Source>> sources_;
  // The same sources by interned identifier, for the per-record lookup.
  struct Registered {
    SourceName name;
    Source* source;
    Origin origin;  // of source->Latitude/Longitude, renewed if they change
  };
  std::vector<Registered> sourcesByName_;
  std::atomic<uint64_t> tracksAll_{0};
  std::atomic<uint64_t> tracksSingle_{0};
  size_t historyLimit_ = kHistoryLimit;
  common::Duration staleTimeout_ = kStaleTimeout;
};

std::unique_ptr<Merger> NewMerger(const common::Clock& clock = common::Clock::Real());

// Merge rules (the write lock is held by the caller).
void mergeAircraftData(AircraftState& state, const modes::Aircraft& next, const std::string& sourceID);
// The same with the reporting source's level and the best level among the
// state's sources (-999 when none) already known.
void mergeRecord(AircraftState& state, const modes::Aircraft& next, const std::string& sourceID, double level,
                 double best);
// The fields of the readsb-style outputs, after the position rule has run.
void mergeStatusFields(modes::Aircraft& a, const modes::Aircraft& next);
// The source with the highest SignalLevel among state.Sources, or "".
std::string getBestSignalSource(const AircraftState& state);


}  // namespace corvane::merger
