// The /metrics body: every family with its help and type, receivers by ID.
#include <string>

#include "internal/server/metrics.h"
#include "internal/server/metrics_text.h"
#include "internal/server/rest.h"

#ifndef CORVANE_VERSION
// Used when the build defines no version; a definition passed in must expand to a quoted string,
// as it serves as a label value.
#define CORVANE_VERSION "unknown"
#endif

namespace corvane::server {
namespace {

// Reads a counter with relaxed order and floors it at 0. Values read one after another may
// straddle an update, which a metrics reader tolerates because the next scrape catches up.
template <typename T>
uint64_t Load(const std::atomic<T>& v) {
  const T x = v.load(std::memory_order_relaxed);
  // clients is signed: cast directly, a reading of -1 would become 18446744073709551615.
  return x > 0 ? static_cast<uint64_t>(x) : 0;
}

// A family of one counter or gauge per receiver.
template <typename Get>
void PerReceiver(PromWriter& p, const std::vector<client::FeedStatus>& feeds, std::string_view name,
                 std::string_view type, std::string_view help, Get get) {
  // Help and type are written once, ahead of the samples, as the Prometheus text format wants;
  // with no feeds the family has a header and no samples.
  p.Family(name, type, help);
  for (const client::FeedStatus& f : feeds) p.Sample(name, {{"receiver", f.ID}}, static_cast<uint64_t>(get(f)));
}

}  // namespace

std::string Metrics::Prometheus() const {
  std::string out;
  PromWriter p(out);

  p.Family("corvane_build_info", "gauge", "Always 1; the version is in the label.");
  p.Sample("corvane_build_info", {{"version", CORVANE_VERSION}}, uint64_t{1});
  p.Family("corvane_start_time_seconds", "gauge", "When the server started, in seconds since 1970.");
  p.Sample("corvane_start_time_seconds", std::chrono::duration<double>(started_.wall.time_since_epoch()).count());

  const std::vector<client::FeedStatus> feeds = Feeds();
  p.Family("corvane_receiver_info", "gauge", "Always 1 for each configured receiver; its name is in the label.");
  for (const client::FeedStatus& f : feeds) {
    p.Sample("corvane_receiver_info", {{"receiver", f.ID}, {"name", f.Name}}, uint64_t{1});
  }
  PerReceiver(p, feeds, "corvane_receiver_up", "gauge", "1 while the receiver is connected, 0 otherwise.",
              [](const auto& f) { return f.Up ? 1 : 0; });
  PerReceiver(p, feeds, "corvane_receiver_frames_received_total", "counter",
              "Frames read from the receiver and taken for decoding.", [](const auto& f) { return f.FramesReceived; });
  PerReceiver(p, feeds, "corvane_receiver_frames_merged_total", "counter",
              "Frames of the receiver that decoded and were merged.", [](const auto& f) { return f.FramesMerged; });
  p.Family("corvane_receiver_frames_dropped_total", "counter",
           "Frames of the receiver the decoder refused, by reason.");
  for (const client::FeedStatus& f : feeds) {
    p.Sample("corvane_receiver_frames_dropped_total", {{"receiver", f.ID}, {"reason", "too_short"}}, f.DroppedTooShort);
    p.Sample("corvane_receiver_frames_dropped_total", {{"receiver", f.ID}, {"reason", "parity"}}, f.DroppedParity);
    p.Sample("corvane_receiver_frames_dropped_total", {{"receiver", f.ID}, {"reason", "format"}}, f.DroppedFormat);
    p.Sample("corvane_receiver_frames_dropped_total", {{"receiver", f.ID}, {"reason", "length"}}, f.DroppedLength);
    p.Sample("corvane_receiver_frames_dropped_total", {{"receiver", f.ID}, {"reason", "unverified"}},
             f.DroppedUnverified);
  }
  PerReceiver(p, feeds, "corvane_receiver_reconnects_total", "counter",
              "Connections to the receiver made after the first.", [](const auto& f) { return f.Reconnects; });
  PerReceiver(p, feeds, "corvane_receiver_connect_failures_total", "counter",
              "Connection attempts to the receiver that failed.", [](const auto& f) { return f.ConnectFailures; });

  p.Family("corvane_receiver_cpr_total", "counter",
           "Position messages of the receiver by the outcome of their CPR decode: ok, bad or skipped (no fresh pair).");
  for (const client::FeedStatus& f : feeds) {
    p.Sample("corvane_receiver_cpr_total", {{"receiver", f.ID}, {"result", "ok"}}, f.Cpr.globalOK);
    p.Sample("corvane_receiver_cpr_total", {{"receiver", f.ID}, {"result", "bad"}}, f.Cpr.globalBad);
    p.Sample("corvane_receiver_cpr_total", {{"receiver", f.ID}, {"result", "skipped"}}, f.Cpr.globalSkipped);
  }
  const merger::Merger::TrackCounts tracks = merger_.Tracks();
  p.Family("corvane_tracks_total", "counter", "Aircraft tracks created.");
  p.Sample("corvane_tracks_total", tracks.all);
  p.Family("corvane_tracks_single_message_total", "counter", "Tracks that expired after a single message.");
  p.Sample("corvane_tracks_single_message_total", tracks.singleMessage);
  std::vector<client::FeedStatus> feeders;
  for (const client::FeedStatus& f : feeds) {
    if (f.Feeder) feeders.push_back(f);
  }
  PerReceiver(p, feeders, "corvane_feeder_connected", "gauge",
              "1 while a feeder is connected to the receiver's source, 0 otherwise.",
              [](const auto& f) { return f.Up ? 1 : 0; });
  PerReceiver(p, feeders, "corvane_feeder_frames_total", "counter", "Frames read from the receiver's feeders.",
              [](const auto& f) { return f.FramesReceived; });
  PerReceiver(p, feeders, "corvane_feeder_connections_total", "counter", "Feeder connections the source served.",
              [](const auto& f) { return f.Connections; });
  PerReceiver(p, feeders, "corvane_feeder_replaced_total", "counter",
              "Feeder connections closed because a newer one came for the same source.",
              [](const auto& f) { return f.Replaced; });
  const std::vector<client::FeederListenerStats> ports = FeederPorts();
  p.Family("corvane_feeder_accepted_total", "counter", "Feeder connections taken, by feeder port.");
  for (const client::FeederListenerStats& l : ports) {
    p.Sample("corvane_feeder_accepted_total", {{"listener", l.listener}, {"port", std::to_string(l.port)}}, l.accepted);
  }
  p.Family("corvane_feeder_refused_total", "counter",
           "Feeder connections refused at accept, by feeder port and reason.");
  for (const client::FeederListenerStats& l : ports) {
    const std::string port = std::to_string(l.port);
    p.Sample("corvane_feeder_refused_total", {{"listener", l.listener}, {"port", port}, {"reason", "not_allowed"}},
             l.refusedNotAllowed);
    p.Sample("corvane_feeder_refused_total", {{"listener", l.listener}, {"port", port}, {"reason", "limit"}},
             l.refusedLimit);
  }

  // Counted in place: a scrape copies no aircraft.
  const merger::Merger::AircraftCount aircraft = merger_.CountAircraft(isAircraftUseful);
  p.Family("corvane_aircraft_tracked", "gauge", "Aircraft heard within the stale timeout.");
  p.Sample("corvane_aircraft_tracked", static_cast<uint64_t>(aircraft.tracked));
  p.Family("corvane_aircraft_positioned", "gauge", "Tracked aircraft with a position.");
  p.Sample("corvane_aircraft_positioned", static_cast<uint64_t>(aircraft.counted));
  p.Family("corvane_aircraft_limit", "gauge", "Aircraft the store tracks at most.");
  p.Sample("corvane_aircraft_limit", static_cast<uint64_t>(merger_.MaxAircraft()));
  p.Family("corvane_aircraft_refused_total", "counter",
           "Records refused because their new address would have passed the aircraft limit.");
  p.Sample("corvane_aircraft_refused_total", merger_.RefusedAircraft());

  p.Family("corvane_websocket_clients", "gauge", "WebSocket clients connected.");
  p.Sample("corvane_websocket_clients", Load(websocket.clients));
  p.Family("corvane_websocket_clients_accepted_total", "counter", "WebSocket clients that connected.");
  p.Sample("corvane_websocket_clients_accepted_total", Load(websocket.accepted));
  p.Family("corvane_websocket_clients_dropped_slow_total", "counter",
           "WebSocket clients dropped for falling behind the push.");
  p.Sample("corvane_websocket_clients_dropped_slow_total", Load(websocket.droppedSlow));
  p.Family("corvane_push_serialise_seconds", "summary", "Time spent serialising each push.");
  p.Sample("corvane_push_serialise_seconds_sum", static_cast<double>(Load(websocket.pushNanos)) / 1e9);
  p.Sample("corvane_push_serialise_seconds_count", Load(websocket.pushes));
  p.Family("corvane_push_bytes", "summary", "Size of each push.");
  p.Sample("corvane_push_bytes_sum", Load(websocket.pushBytes));
  p.Sample("corvane_push_bytes_count", Load(websocket.pushes));
  p.Family("corvane_push_last_bytes", "gauge", "Size of the latest push.");
  p.Sample("corvane_push_last_bytes", Load(websocket.lastPushBytes));
  p.Family("corvane_push_ticks_total", "counter", "Seconds of the push task, whether anything was built or not.");
  p.Sample("corvane_push_ticks_total", Load(websocket.ticks));
  p.Family("corvane_push_builds_total", "counter", "Push messages built once for all clients of a form.");
  p.Sample("corvane_push_builds_total", {{"form", "full"}}, Load(websocket.pushes));
  p.Sample("corvane_push_builds_total", {{"form", "lean"}}, Load(websocket.leanBuilds));
  p.Family("corvane_push_lean_bytes_total", "counter", "Bytes of the lean stream's updates, summed over builds.");
  p.Sample("corvane_push_lean_bytes_total", Load(websocket.leanBytes));
  p.Family("corvane_websocket_lean_resyncs_total", "counter",
           "Lean clients given a fresh picture instead of their backlog.");
  p.Sample("corvane_websocket_lean_resyncs_total", Load(websocket.leanResyncs));
  if (bodies_ != nullptr) {
    p.Family("corvane_body_builds_total", "counter", "Builds of the large REST bodies, shared within a second.");
    for (const auto& [name, builds] : bodies_->Builds())
      p.Sample("corvane_body_builds_total", {{"body", name}}, builds);
  }

  p.Family("corvane_http_requests_total", "counter", "HTTP requests by route template and status code.");
  for (const HttpMetrics::Entry& e : http.Snapshot()) {
    const std::string code = std::to_string(e.status);
    p.Sample("corvane_http_requests_total", {{"route", e.route}, {"code", code}}, e.count);
  }

  if (std::optional<output::BeastOutputStats> b = BeastOutput()) {
    p.Family("corvane_beast_out_clients", "gauge", "Clients connected to the Beast output.");
    p.Sample("corvane_beast_out_clients", b->clients);
    p.Family("corvane_beast_out_clients_accepted_total", "counter", "Clients that connected to the Beast output.");
    p.Sample("corvane_beast_out_clients_accepted_total", b->accepted);
    p.Family("corvane_beast_out_clients_dropped_slow_total", "counter",
             "Beast output clients dropped for falling behind.");
    p.Sample("corvane_beast_out_clients_dropped_slow_total", b->droppedSlow);
    p.Family("corvane_beast_out_clients_dropped_chatty_total", "counter",
             "Beast output clients closed for sending more than they may.");
    p.Sample("corvane_beast_out_clients_dropped_chatty_total", b->droppedChatty);
    p.Family("corvane_beast_out_frames_total", "counter", "Merged frames handed to the Beast output.");
    p.Sample("corvane_beast_out_frames_total", b->framesPublished);
    p.Family("corvane_beast_out_bytes_total", "counter", "Bytes written to Beast output clients.");
    p.Sample("corvane_beast_out_bytes_total", b->bytesSent);
  }
  if (std::optional<output::SbsOutputStats> b = SbsOutput()) {
    p.Family("corvane_sbs_out_clients", "gauge", "Clients connected to the SBS output.");
    p.Sample("corvane_sbs_out_clients", b->clients);
    p.Family("corvane_sbs_out_clients_accepted_total", "counter", "Clients that connected to the SBS output.");
    p.Sample("corvane_sbs_out_clients_accepted_total", b->accepted);
    p.Family("corvane_sbs_out_clients_dropped_slow_total", "counter", "SBS output clients dropped for falling behind.");
    p.Sample("corvane_sbs_out_clients_dropped_slow_total", b->droppedSlow);
    p.Family("corvane_sbs_out_frames_total", "counter", "Merged frames handed to the SBS output.");
    p.Sample("corvane_sbs_out_frames_total", b->framesPublished);
    p.Family("corvane_sbs_out_bytes_total", "counter", "Bytes written to SBS output clients.");
    p.Sample("corvane_sbs_out_bytes_total", b->bytesSent);
  }
  return out;
}

}  // namespace corvane::server
