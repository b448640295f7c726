// ReadsbRoutes: the bodies of the readsb world's tools (tar1090,
// graphs1090): /data/aircraft.json, /data/receiver.json and
// /data/stats.json. The shapes are written by readsb.h and readsb_stats.h.
#pragma once

#include "internal/merger/merger.h"
#include "internal/server/http.h"
#include "internal/server/metrics.h"

namespace corvane::server {

class ReadsbRoutes {
 public:
  // The receivers' counters, their periods and the clock come from
  // `metrics`; `latitude` and `longitude` are the receiver's position.
  // `merger` and `metrics` must outlive it.
  ReadsbRoutes(const merger::Merger& merger, const Metrics& metrics, double latitude, double longitude)
      : merger_(merger), metrics_(metrics), latitude_(latitude), longitude_(longitude) {}

  void Aircraft(Response& w, Request& r) const;
  void Receiver(Response& w, Request& r) const;
  void Stats(Response& w, Request& r) const;

 private:
  const merger::Merger& merger_;
  const Metrics& metrics_;
  const double latitude_;
  const double longitude_;
};

}  // namespace corvane::server
