// MetricsRoutes: /metrics, the Prometheus text of the server's Metrics.
#pragma once

#include "internal/server/http.h"
#include "internal/server/metrics.h"

namespace corvane::server {

class MetricsRoutes {
 public:
  // `metrics` must outlive it.
  explicit MetricsRoutes(const Metrics& metrics) : metrics_(metrics) {}

  void Prometheus(Response& w, Request& r) const;

 private:
  const Metrics& metrics_;
};

}  // namespace corvane::server
