/*
 * Fans each call out to the dialled clients and the feeder hub, and runs one timer thread that has
 * the merger and the hub drop what is stale. Adding a source takes mu_ exclusively; Start, Stop
 * and Feeds share it, so a status reading can go on while Stop waits for threads. The timer ends
 * on the caller's context or on destruction, not on Stop.
 */
#include "internal/client/multi_source_client.h"

#include <algorithm>
#include <utility>

namespace corvane::client {

MultiSourceClient::MultiSourceClient(merger::Merger& merger, MultiSourceOptions options)
    : merger_(merger),
      options_(std::move(options)),
      feeders_(std::make_unique<FeederHub>(merger, options_.feeders, options_.client)) {
  // The cleanup thread calls this without a check, so an empty function given by the caller is
  // replaced here.
  if (!options_.wait) options_.wait = InterruptibleSleep();
}

MultiSourceClient::~MultiSourceClient() {
  Stop();
  // Stop leaves the cleanup thread running and the caller's context may never be triggered, so its
  // own token ends it here.
  std::lock_guard lock(cleanup_mu_);
  if (cleanup_.joinable()) {
    cleanup_.request_stop();
    cleanup_.join();
  }
}

void MultiSourceClient::AddSource(std::shared_ptr<const merger::SourceConfig> source,
                                  std::optional<common::Duration> silenceTimeout) {
  std::unique_lock lock(mu_);
  merger_.AddSource(*source);
  // A copy for this source: its silence timeout must not reach the others.
  ClientOptions options = options_.client;
  if (silenceTimeout) options.timings.silenceTimeout = *silenceTimeout;
  clients_.push_back(NewBeastClient(std::move(source), merger_, std::move(options)));
}

void MultiSourceClient::AddListeningSource(std::shared_ptr<const merger::SourceConfig> source) {
  std::unique_lock lock(mu_);
  feeders_->AddSource(std::move(source));
}

void MultiSourceClient::Start(std::stop_token ctx) {
  std::shared_lock lock(mu_);
  for (auto& c : clients_) c->Start(ctx);
  feeders_->Start(ctx);
  std::lock_guard cleanup_lock(cleanup_mu_);
  // A repeated Start keeps the running timer; assigning a new thread would first stop and join the
  // old one.
  if (cleanup_.joinable()) return;
  // The thread watches both the program's context and its own token, which
  // the destructor triggers.
  cleanup_ = std::jthread([this, ctx](std::stop_token own) {
    std::stop_source either;
    std::stop_callback on_ctx(ctx, [&] { either.request_stop(); });
    std::stop_callback on_own(own, [&] { either.request_stop(); });
    cleanupRoutine(either.get_token());
  });
}

void MultiSourceClient::Stop() {
  std::shared_lock lock(mu_);
  feeders_->Stop();
  for (auto& c : clients_) c->Stop();
}

std::vector<FeedStatus> MultiSourceClient::Feeds() const {
  std::shared_lock lock(mu_);
  std::vector<FeedStatus> out;
  out.reserve(clients_.size());
  for (const auto& c : clients_) out.push_back(c->Status());
  for (FeedStatus& f : feeders_->Feeds()) out.push_back(std::move(f));
  return out;
}

void MultiSourceClient::cleanupRoutine(std::stop_token ctx) {
  // A ticker: calls on a fixed grid from Start; a tick that fell due during a
  // slow call fires once right after it, later ones are not queued up.
  const common::Duration interval = options_.cleanupInterval;
  auto next = common::SteadyClock::now() + interval;
  common::Duration left = interval;
  for (;;) {
    if (!options_.wait(left, ctx)) return;
    merger_.CleanupStale();
    feeders_->Sweep();
    next += interval;
    const auto now = common::SteadyClock::now();
    // Interval 30 s, a call for the tick at 30 s ending at 100 s: next goes to 60, then to 90,
    // which is past, so the wait is zero. The tick after that is at 120.
    if (next <= now) next += (now - next) / interval * interval;  // the pending tick: due at once
    left = std::clamp<common::Duration>(next - now, common::Duration::zero(), interval);
  }
}

std::unique_ptr<MultiSourceClient> NewMultiSourceClient(merger::Merger& merger, MultiSourceOptions options) {
  return std::make_unique<MultiSourceClient>(merger, std::move(options));
}

}  // namespace corvane::client
