/*
 * Collects the server's counters and turns them into readings over time. HttpMetrics counts
 * answers by route and status through the handler it wraps; Metrics pulls receiver and output
 * figures from callbacks the program attaches, and a sampler thread files one reading a minute in
 * history_, which Periods evaluates against a fresh one. The mutex is not recursive and the
 * getters take it, so callbacks are copied under the lock but called outside it, and readings are
 * taken before locking.
 */
#include "internal/server/metrics.h"

#include <utility>

#include "internal/common/bounded_queue.h"

namespace corvane::server {

void HttpMetrics::Count(std::string_view route, int status) {
  std::lock_guard lock(mu_);
  ++counts_[{std::string(route), status}];
}

std::vector<HttpMetrics::Entry> HttpMetrics::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  out.reserve(counts_.size());
  for (const auto& [key, count] : counts_) out.push_back(Entry{key.first, key.second, count});
  return out;
}

Handler HttpMetrics::Instrument(Handler next) {
  return [this, next = std::move(next)](Response& w, Request& r) {
    // The route is read after next has run, since it is filled in there; if next throws, nothing
    // is counted.
    next(w, r);
    Count(r.route.empty() ? std::string_view("unmatched") : r.route, w.upgrade ? 101 : w.status);
  };
}

// history_ starts from started_, so started_ must stay declared before it: members are initialised
// in declaration order.
Metrics::Metrics(const merger::Merger& merger, const common::Clock& clock)
    : merger_(merger), clock_(clock), started_(clock.Now()), history_(started_) {}

Metrics::~Metrics() { Stop(); }

void Metrics::SetFeeds(FeedsFunc feeds) {
  std::lock_guard lock(mu_);
  feeds_ = std::move(feeds);
}

void Metrics::SetBeastOutput(BeastOutputFunc stats) {
  std::lock_guard lock(mu_);
  beast_output_ = std::move(stats);
}

void Metrics::SetSbsOutput(SbsOutputFunc stats) {
  std::lock_guard lock(mu_);
  sbs_output_ = std::move(stats);
}

std::optional<output::SbsOutputStats> Metrics::SbsOutput() const {
  SbsOutputFunc stats;
  {
    std::lock_guard lock(mu_);
    stats = sbs_output_;
  }
  if (!stats) return std::nullopt;
  return stats();
}

void Metrics::SetFeederPorts(FeederPortsFunc ports) {
  std::lock_guard lock(mu_);
  feeder_ports_ = std::move(ports);
}

std::vector<client::FeederListenerStats> Metrics::FeederPorts() const {
  FeederPortsFunc ports;
  {
    std::lock_guard lock(mu_);
    ports = feeder_ports_;
  }
  return ports ? ports() : std::vector<client::FeederListenerStats>{};
}

std::vector<client::FeedStatus> Metrics::Feeds() const {
  FeedsFunc feeds;
  {
    std::lock_guard lock(mu_);
    feeds = feeds_;
  }
  std::vector<client::FeedStatus> list;
  if (feeds) {
    list = feeds();
  } else {
    for (const merger::Source& s : merger_.GetSources()) {
      client::FeedStatus f;
      f.ID = s.ID;
      f.Name = s.Name;
      f.FramesMerged = static_cast<uint64_t>(s.Messages);
      // The merger's records give merged messages but no drops, so received is set equal to merged
      // and the drop counters keep their defaults.
      f.FramesReceived = f.FramesMerged;
      f.Up = s.Active;
      list.push_back(std::move(f));
    }
  }
  // One entry per ID: two clients may feed under the same one.
  std::map<std::string, client::FeedStatus> byID;
  for (client::FeedStatus& f : list) {
    auto [it, fresh] = byID.try_emplace(f.ID, f);
    if (fresh) continue;
    // The first entry keeps its name; counters add up and flags are or-ed, so 10 and 5 frames
    // received under one ID give 15, up if either is up.
    client::FeedStatus& t = it->second;
    t.FramesReceived += f.FramesReceived;
    t.FramesMerged += f.FramesMerged;
    t.DroppedTooShort += f.DroppedTooShort;
    t.DroppedParity += f.DroppedParity;
    t.DroppedFormat += f.DroppedFormat;
    t.DroppedLength += f.DroppedLength;
    t.DroppedUnverified += f.DroppedUnverified;
    t.Reconnects += f.Reconnects;
    t.ConnectFailures += f.ConnectFailures;
    t.Cpr += f.Cpr;
    t.Up = t.Up || f.Up;
    t.Feeder = t.Feeder || f.Feeder;
    t.Connections += f.Connections;
    t.Replaced += f.Replaced;
  }
  std::vector<client::FeedStatus> out;
  out.reserve(byID.size());
  for (auto& [id, f] : byID) out.push_back(std::move(f));
  return out;
}

std::optional<output::BeastOutputStats> Metrics::BeastOutput() const {
  BeastOutputFunc stats;
  {
    std::lock_guard lock(mu_);
    stats = beast_output_;
  }
  if (!stats) return std::nullopt;
  return stats();
}

StatsSample Metrics::sample() const {
  StatsSample s;
  for (const client::FeedStatus& f : Feeds()) {
    s.receivers[f.ID] =
        ReceiverCounts{f.FramesReceived, f.FramesMerged, f.DroppedTooShort, f.DroppedParity, f.Reconnects, f.Cpr};
  }
  const merger::Merger::TrackCounts tracks = merger_.Tracks();
  s.process = ProcessCounts{tracks.all, tracks.singleMessage, common::ReadThreadCpu()};
  s.at = clock_.Now();
  return s;
}

void Metrics::Start() {
  std::lock_guard lock(mu_);
  if (sampler_.joinable()) return;
  sampler_ = std::jthread([this](std::stop_token stop) {
    // On a fixed grid from the start, so that a slow reading does not push
    // later boundaries back.
    constexpr auto kMinute = std::chrono::seconds(60);
    auto next = common::SteadyClock::now() + kMinute;
    while (common::SleepFor(next - common::SteadyClock::now(), stop)) {
      Tick();
      // A Tick that starts at 60 s and takes 3 s is followed by a sleep of 57 s, to 120 s.
      next += kMinute;
    }
  });
}

void Metrics::Stop() {
  std::jthread sampler;
  {
    std::lock_guard lock(mu_);
    // Moved out so that the join happens without mu_: a Tick in progress needs mu_ to finish, and
    // joining under it would deadlock. A second Stop finds an empty thread and returns.
    sampler = std::move(sampler_);
  }
  if (sampler.joinable()) {
    sampler.request_stop();
    sampler.join();
  }
}

void Metrics::Tick() {
  StatsSample s = sample();
  std::lock_guard lock(mu_);
  history_.Add(std::move(s));
}

StatsPeriods Metrics::Periods() const {
  // This reading is handed to Compute but not added to history_, so asking for periods does not
  // disturb the minute grid.
  const StatsSample now = sample();
  std::lock_guard lock(mu_);
  return history_.Compute(now);
}

}  // namespace corvane::server
