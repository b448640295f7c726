/*
 * Answers a metrics request with the current counters as Prometheus text, marked against caching;
 * the request itself is ignored.
 */
#include "internal/server/metrics_routes.h"

#include "internal/server/metrics_text.h"

namespace corvane::server {

void MetricsRoutes::Prometheus(Response& w, Request&) const {
  w.status = 200;
  w.headers.Set("Content-Type", kPrometheusContentType);
  NoCache(w);
  w.body = metrics_.Prometheus();
}

}  // namespace corvane::server
