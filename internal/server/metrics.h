// Metrics: what the web server counts about itself, and what it reads from
// the receiver clients and the Beast output, for /metrics (Prometheus) and
// /data/stats.json.
//
// Counters are relaxed atomics or take a short lock per HTTP request; the
// frame path never touches them. The WebSocket side reports through
// `websocket`:
//
//   metrics.websocket.ClientConnected();             // joined the client set
//   metrics.websocket.ClientDisconnected();          // left it
//   metrics.websocket.ClientDroppedSlow();           // closed for falling behind
//   metrics.websocket.PushSerialised(took, bytes);   // once per push
//
// The program attaches the clients' and the Beast output's counters:
//
//   srv->metrics().SetFeeds([&] { return multi->Feeds(); });
//   srv->metrics().SetFeederPorts([&] { return multi->feeders().Listeners(); });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/client/feed_counters.h"
#include "internal/client/feeder_listener.h"
#include "internal/common/time.h"
#include "internal/merger/merger.h"
#include "internal/output/beast_output.h"
#include "internal/output/sbs_output.h"
#include "internal/server/body_cache.h"
#include "internal/server/http.h"
#include "internal/server/readsb_stats.h"

namespace corvane::server {

struct WebSocketMetrics {
  std::atomic<int64_t> clients{0};       // connected now
  std::atomic<uint64_t> accepted{0};     // connections registered since start
  std::atomic<uint64_t> droppedSlow{0};  // closed for falling behind
  std::atomic<uint64_t> pushes{0};       // pushes serialised
  std::atomic<uint64_t> pushNanos{0};    // their serialisation time, summed
  std::atomic<uint64_t> pushBytes{0};    // their sizes, summed
  std::atomic<uint64_t> lastPushBytes{0};
  std::atomic<uint64_t> ticks{0};        // push ticks, built or not
  std::atomic<uint64_t> leanBuilds{0};   // lean pictures built (one a second with lean clients)
  std::atomic<uint64_t> leanBytes{0};    // their "aircraft_update" sizes, summed
  std::atomic<uint64_t> leanResyncs{0};  // lean clients given a fresh picture for falling behind

  // A connection joined the client set.
  void ClientConnected() {
    clients.fetch_add(1, std::memory_order_relaxed);
    accepted.fetch_add(1, std::memory_order_relaxed);
  }
  // A connection left the client set, for whatever reason.
  void ClientDisconnected() { clients.fetch_sub(1, std::memory_order_relaxed); }
  // A connection is closed because it fell behind (a full queue or a
  // stalled write); it also leaves the set.
  void ClientDroppedSlow() { droppedSlow.fetch_add(1, std::memory_order_relaxed); }
  // A lean client fell behind and waits for a fresh picture.
  void ClientResynced() { leanResyncs.fetch_add(1, std::memory_order_relaxed); }
  void LeanBuilt(size_t bytes) {
    leanBuilds.fetch_add(1, std::memory_order_relaxed);
    leanBytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  // One push built: how long serialising took and how many bytes it gave.
  void PushSerialised(std::chrono::nanoseconds took, size_t bytes) {
    pushes.fetch_add(1, std::memory_order_relaxed);
    pushNanos.fetch_add(static_cast<uint64_t>(took.count()), std::memory_order_relaxed);
    pushBytes.fetch_add(bytes, std::memory_order_relaxed);
    lastPushBytes.store(bytes, std::memory_order_relaxed);
  }
};

// Requests by route template and status.
class HttpMetrics {
 public:
  struct Entry {
    std::string route;  // "/api/aircraft/{icao}"; "unmatched" when no route matched
    int status;
    uint64_t count;
  };

  void Count(std::string_view route, int status);
  // Every (route, status) seen, in order of route then status.
  std::vector<Entry> Snapshot() const;
  // `next`, counting each of its answers (an upgraded connection as 101).
  Handler Instrument(Handler next);

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, int>, uint64_t> counts_;
};

class Metrics {
 public:
  using FeedsFunc = std::function<std::vector<client::FeedStatus>()>;
  using BeastOutputFunc = std::function<output::BeastOutputStats()>;
  using SbsOutputFunc = std::function<output::SbsOutputStats()>;
  using FeederPortsFunc = std::function<std::vector<client::FeederListenerStats>()>;

  // Sampling starts from a zero reading at construction. `merger` and
  // `clock` must outlive this object.
  explicit Metrics(const merger::Merger& merger, const common::Clock& clock = common::Clock::Real());
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  WebSocketMetrics websocket;
  HttpMetrics http;

  // Where the receivers' counters come from. Without it the merger's source
  // records stand in (merged frames and the active flag only).
  void SetFeeds(FeedsFunc feeds);
  // Where the Beast output's counters come from; none when it is off.
  void SetBeastOutput(BeastOutputFunc stats);
  // Where the SBS output's counters come from; none when it is off.
  void SetSbsOutput(SbsOutputFunc stats);
  // Where the feeder ports' counters come from.
  void SetFeederPorts(FeederPortsFunc ports);
  std::vector<client::FeederListenerStats> FeederPorts() const;
  // The shared large bodies whose builds /metrics counts; it must outlive
  // this object.
  void SetBodyCache(const BodyCache* bodies) { bodies_ = bodies; }

  // Every receiver's counters, one entry per ID (sources sharing an ID
  // added up), ordered by ID.
  std::vector<client::FeedStatus> Feeds() const;
  std::optional<output::BeastOutputStats> BeastOutput() const;
  std::optional<output::SbsOutputStats> SbsOutput() const;

  // The minute sampler behind the stats periods: a thread that calls Tick
  // every 60 s until Stop. Start is called once.
  void Start();
  void Stop();
  // Takes a reading now and files it as the end of a minute.
  void Tick();
  // latest, last1min, last5min, last15min and total, ending now.
  StatsPeriods Periods() const;

  // The /metrics body.
  std::string Prometheus() const;

  const common::Clock& clock() const { return clock_; }

 private:
  StatsSample sample() const;

  const merger::Merger& merger_;
  const common::Clock& clock_;
  const common::Time started_;
  const BodyCache* bodies_ = nullptr;

  mutable std::mutex mu_;  // guards everything below
  FeedsFunc feeds_;
  BeastOutputFunc beast_output_;
  SbsOutputFunc sbs_output_;
  FeederPortsFunc feeder_ports_;
  StatsHistory history_;
  std::jthread sampler_;
};

}  // namespace corvane::server
