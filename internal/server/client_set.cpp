#include "internal/server/client_set.h"

#include <mutex>
#include <utility>
#include <vector>

#include "internal/server/metrics.h"
#include "internal/server/ws_session.h"

namespace corvane::server {

void ClientSet::Add(WsSession* session) {
  std::unique_lock lock(mu_);
  if (!sessions_.insert(session).second) return;
  if (!session->lean()) full_.fetch_add(1, std::memory_order_relaxed);
  if (metrics_) metrics_->ClientConnected();
}

void ClientSet::Remove(WsSession* session) {
  std::unique_lock lock(mu_);
  if (sessions_.erase(session) == 0) return;
  if (!session->lean()) full_.fetch_sub(1, std::memory_order_relaxed);
  if (metrics_) metrics_->ClientDisconnected();
}

size_t ClientSet::Size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

void ClientSet::Broadcast(const std::shared_ptr<const std::string>& message) const {
  std::vector<std::shared_ptr<WsSession>> targets;
  {
    std::shared_lock lock(mu_);
    targets.reserve(sessions_.size());
    for (WsSession* session : sessions_) {
      if (session->lean()) continue;
      // A session whose last owner is gone is leaving the set right now:
      // its destructor waits for this lock in Remove.
      if (std::shared_ptr<WsSession> live = session->weak_from_this().lock()) targets.push_back(std::move(live));
    }
  }
  for (const std::shared_ptr<WsSession>& session : targets) session->Send(message);
  // The references go outside the lock too: the last owner's destructor
  // takes it.
}

}  // namespace corvane::server
