// Merger: the one store of merged aircraft states and registered receivers.
//
// Source clients fold every decoded record in with UpdateAircraft; readers get
// self-contained snapshots (GetAircraft, GetSources, GetStatistics) that they
// may keep and serialise with no lock held. The aircraft are split into
// shards by ICAO address, each under its own mutex, so records of different
// aircraft merge in parallel; the sources have a mutex of their own. A thread
// holds at most one of these locks at a time. Plain mutexes, not
// reader/writer locks: every record takes one, and a writer's turn of a
// reader/writer lock costs several atomic operations more, while readers
// hold a shard only to copy it.
//
//   auto m = merger::NewMerger();
//   m->AddSource(source);
//   m->UpdateAircraft("rx1", record, -12.5, msg.ReceivedAt);
//   merger::AircraftMap snap = m->GetAircraft();
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/common/time.h"
#include "internal/merger/aircraft_table.h"
#include "internal/merger/ring.h"
#include "internal/merger/small_vector.h"
#include "internal/merger/types.h"
#include "internal/modes/aircraft.h"

namespace corvane::merger {

inline constexpr size_t kHistoryLimit = 500;
inline constexpr common::Duration kStaleTimeout = std::chrono::seconds(60);
inline constexpr common::Duration kUpdateWindow = std::chrono::seconds(30);
// A source's level counts for the position only while that source has given
// the aircraft a position this recently; a position shown longer than this
// gives way to the next one from any source.
inline constexpr common::Duration kPositionWindow = std::chrono::seconds(2);
// Receive times one aircraft's update window holds at most: a sender that
// floods one address costs 4 KB, not every frame of 30 s. Beyond it the rate
// is that of the newest kUpdateWindowLimit records.
inline constexpr size_t kUpdateWindowLimit = 512;
// Aircraft the store tracks at most unless told otherwise; records of new
// addresses beyond it are refused (and counted), known aircraft stay.
inline constexpr size_t kMaxAircraft = 20000;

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

// Receive times of one aircraft's records of the last 30 seconds, the newest
// kUpdateWindowLimit of them.
struct updateMetric {
  Ring<common::SteadyClock::time_point> updates;
};

class Merger {
 public:
  // `clock` supplies "now" for ages; it must outlive the merger.
  explicit Merger(const common::Clock& clock = common::Clock::Real());
  Merger(const Merger&) = delete;
  Merger& operator=(const Merger&) = delete;

  // Registers the receiver under its ID with counters at zero, replacing an
  // earlier one of the same ID.
  void AddSource(const SourceConfig& config);
  // Folds one decoded record from `sourceID` into its aircraft's state.
  void UpdateAircraft(const std::string& sourceID, const modes::Aircraft& aircraft, double signal,
                      common::Time receivedAt);
  // One decoded record with what UpdateAircraft takes beside it.
  struct Update {
    modes::Aircraft aircraft;
    double signal;
    common::Time receivedAt;
    // The Beast signal byte `signal` was read from (-1: none): the signal
    // history keeps it as it is instead of looking the level up. A byte
    // whose level is not `signal` is passed over.
    int16_t signalByte = -1;
  };
  // UpdateAircraft for each record, each aircraft's records in order, taking
  // each shard's lock once: a client hands over a batch at a time instead of
  // contending for the locks once per frame.
  void UpdateAircraftBatch(const std::string& sourceID, std::span<Update> updates);
  // Writers inside UpdateAircraftBatch at this moment: a client merges in
  // longer runs while others do too.
  int BatchWriters() const { return batch_writers_.load(std::memory_order_relaxed); }
  // Unregisters a source; aircraft keep what it reported until they go stale.
  void RemoveSource(const std::string& sourceID);
  // Sets a registered source's Active flag (its client's connect/disconnect).
  void SetSourceActive(const std::string& sourceID, bool active);

  // Snapshot of every aircraft that is not stale, with Age, Distance and
  // Bearing filled in; with kPositions its signal, altitude and speed
  // histories stay empty (a copied history touches every chunk it holds).
  AircraftMap GetAircraft(SnapshotHistories histories = SnapshotHistories::kAll) const;
  // Calls `f` with each aircraft that GetAircraft would hold, as it would
  // hold it but with no histories, and with the aircraft's own position
  // history, under its shard's lock: for a reader that writes what it needs
  // of each aircraft, without a copy of the store to build and free. Both
  // live for the call only; `f` must be quick and must not call the merger.
  using AircraftVisitor =
      std::function<void(uint32_t icao, const AircraftState& state, const History<PositionPoint>& positions)>;
  void ForEachAircraft(const AircraftVisitor& f) const;
  // How many aircraft GetAircraft would hold, and how many of those `counted`
  // accepts, with no copy: `counted` sees the stored state under its shard's
  // lock, without the snapshot-only members (Age, Distance, Bearing).
  struct AircraftCount {
    size_t tracked = 0;
    size_t counted = 0;
  };
  AircraftCount CountAircraft(const std::function<bool(const AircraftState&)>& counted) const;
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
  // The most aircraft the store tracks; records of further new addresses are
  // refused. Set before records arrive.
  void SetMaxAircraft(size_t max);
  size_t MaxAircraft() const;
  // Records refused because they would have added an aircraft past the limit.
  uint64_t RefusedAircraft() const { return refused_.load(std::memory_order_relaxed); }
  // Aircraft in the store, stale ones not yet removed included: what the
  // limit counts.
  size_t StoredAircraft() const;
  // Receive times in one aircraft's update window (0 when unknown).
  size_t UpdateWindowSize(uint32_t icao) const;

 private:
  // Each source's interned name, latest level and counters, in the order of
  // state.Sources: the per-record search, the count and the best-level scan
  // read the entry's own lines instead of every SourceData, whose counters
  // are filled in from here when a snapshot is taken.
  struct SourceLevel {
    SourceName name;
    double level;  // the SignalLevel of its latest record
    int64_t messages = 0;
    common::Time lastSeen{};
    common::Time lastPosition{};  // of its latest positioned record
    // That record's position and the origin of the source then registered
    // (null when none was): distance and bearing are worked out when a
    // reader asks for them, not for every record.
    const Origin* origin = nullptr;
    double latitude = 0;
    double longitude = 0;
  };
  // The levels first and inline: the per-record scan reads the entry's
  // first lines, not a block elsewhere.
  struct Entry {
    updateMetric metric;
    SmallVector<SourceLevel, 4> levels;
    AircraftState state;
  };

  // What a run of records from one source needs of its registration,
  // copied under the sources' lock.
  struct Reporter {
    const Origin* origin = nullptr;  // null when the source is not registered
  };
  // One part of the aircraft, chosen by address; aligned so that writers of
  // neighbouring shards do not share a cache line.
  struct alignas(64) Shard {
    mutable std::mutex mu;
    AircraftTable<Entry> aircraft;  // each state with its updateMetric
  };
  static constexpr size_t kShardBits = 6;
  static constexpr size_t kShards = size_t{1} << kShardBits;
  // Other bits of the address than the table's own hash uses within a shard.
  static size_t ShardIndex(uint32_t icao) { return (icao * 0x9E3779B1u) >> (32 - kShardBits); }
  Shard& shardOf(uint32_t icao) { return shards_[ShardIndex(icao)]; }
  const Shard& shardOf(uint32_t icao) const { return shards_[ShardIndex(icao)]; }

  // Finds the reporting source and counts `records` records of it received
  // at `last`, all under the sources' write lock.
  Reporter report(const SourceName& name, size_t records, const common::Time& last);
  // UpdateAircraftBatch's run in the shards' order, and the run's addresses.
  struct BatchScratch {
    std::vector<uint32_t> order;
    std::vector<uint32_t> icaos;
  };
  static BatchScratch& batchScratch();
  // Asks for the entry's lines ahead of its merge.
  static void prefetch(const Entry& entry);
  // Asks for a record's lines ahead of its merge.
  static void prefetchRecord(const Update& u);
  // Merges one record; the caller holds the write lock of `shard`.
  void updateLocked(Shard& shard, const SourceName& name, const std::string& sourceID, const Reporter& reporter,
                    const modes::Aircraft& record, double signal, int signalByte, const common::Time& receivedAt);
  void updateHistories(AircraftState& state, const modes::Aircraft& aircraft, SourceName sourceID, double signal,
                       int signalByte, const common::Time& timestamp);
  void updateUpdateRate(Entry& entry, const common::Time& timestamp);
  // A source's distance and bearing to its latest measured position; zero
  // when it has none.
  static DistanceBearing measured(const SourceLevel& level);
  static void fillSnapshot(AircraftState& snap, const Entry& entry, common::Duration age);
  // Calls f(icao, entry, age) for each aircraft not yet stale, under its
  // shard's lock (shard by shard): the walk every read of the store takes.
  template <class F>
  void forEachFresh(F&& f) const;

  const common::Clock& clock_;
  std::array<Shard, kShards> shards_;
  std::atomic<size_t> tracked_{0};  // states in all shards, for sizing snapshots
  // A line of its own: it changes twice a run, tracked_ is read every record.
  alignas(64) std::atomic<int> batch_writers_{0};
  mutable std::mutex sources_mu_;  // guards sources_, sources_by_name_ and every registered Source
  std::unordered_map<std::string, std::unique_ptr<Source>> sources_;
  // The same sources by interned identifier, for the per-record lookup.
  struct Registered {
    SourceName name;
    Source* source;
    const Origin* origin;  // of source->Latitude/Longitude, one of origins_
  };
  std::vector<Registered> sources_by_name_;
  // Every distinct origin registered so far, never freed: aircraft keep
  // pointing at the one their latest position was measured from.
  std::vector<std::unique_ptr<const Origin>> origins_;
  std::atomic<uint64_t> tracks_all_{0};
  std::atomic<uint64_t> tracks_single_{0};
  size_t history_limit_ = kHistoryLimit;
  std::atomic<size_t> max_aircraft_{kMaxAircraft};
  std::atomic<uint64_t> refused_{0};
  common::Duration stale_timeout_ = kStaleTimeout;
};

std::unique_ptr<Merger> NewMerger(const common::Clock& clock = common::Clock::Real());

// Merge rules (the write lock of the aircraft's shard is held by the caller)
// for a record received `at`, with the reporting source's level and the best
// level among the sources that gave a position within kPositionWindow (-999
// when none); the reporting source's level and counters are already updated.
void mergeRecord(AircraftState& state, const modes::Aircraft& next, const std::string& sourceID, double level,
                 double best, const common::Time& at);
// The fields of the readsb-style outputs, after the position rule has run.
void mergeStatusFields(modes::Aircraft& a, const modes::Aircraft& next);

}  // namespace corvane::merger
