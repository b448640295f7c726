// BeastClient in feeder mode: instead of dialling, the client serves the
// connections that the feeder listeners hand it, one at a time, the newest
// winning. The frame path (reader, queue, processor, decoder) is the dialled
// client's own.
#include <utility>

#include <fmt/format.h>

#include "internal/client/beast_client.h"

namespace corvane::client {

void BeastClient::AcceptFeeders(common::Duration idleLimit) {
  std::lock_guard lock(lifecycle_mu_);
  if (started_) return;
  feeder_ = true;
  idle_limit_ = idleLimit;
}

void BeastClient::Attach(std::shared_ptr<beast::TcpStream> conn, std::string peer) {
  if (!conn) return;
  {
    std::lock_guard lock(feeder_mu_);
    // After Stop nobody would serve it; dropping it closes it.
    if (stopping()) return;
    if (pending_) {
      print(fmt::format("Feeder from {} replaces {} ({}), which was waiting\n", peer, pending_peer_, source_->Name));
      pending_->Close();
      replaced_.fetch_add(1, std::memory_order_relaxed);
    }
    pending_ = std::move(conn);
    pending_peer_ = peer;
    std::lock_guard conn_lock(conn_mu_);
    if (conn_) {
      print(fmt::format("Feeder from {} replaces {} ({})\n", peer, served_peer_, source_->Name));
      replaced_by_ = peer;
      replaced_.fetch_add(1, std::memory_order_relaxed);
      conn_->Close();  // its reader ends; the loop then serves the new one
    }
  }
  feeder_cv_.notify_all();
}

void BeastClient::runFeeder() {
  while (!stopping()) {
    std::shared_ptr<beast::TcpStream> conn;
    std::string peer;
    {
      std::unique_lock lock(feeder_mu_);
      if (!feeder_cv_.wait(lock, stop_.get_token(), [this] { return pending_ != nullptr; })) break;
      conn = std::move(pending_);
      peer = std::exchange(pending_peer_, {});
      served_peer_ = peer;
      replaced_by_.clear();
      std::lock_guard conn_lock(conn_mu_);
      conn_ = conn;
    }
    setActive(true);
    counters_.connects.fetch_add(1, std::memory_order_relaxed);
    counters_.up.store(true, std::memory_order_relaxed);
    print(fmt::format("Feeder connected from {} ({})\n", peer, source_->Name));
    std::optional<std::string> ended = serve(std::move(conn));
    if (!ended) break;
    bool next = false;
    {
      std::lock_guard lock(feeder_mu_);
      if (!replaced_by_.empty()) ended = "replaced by " + replaced_by_;
      served_peer_.clear();
      next = pending_ != nullptr;
    }
    print(fmt::format("Feeder disconnected from {} ({}): {}\n", peer, source_->Name, *ended));
    // A replacement is served at once; the source stays active throughout.
    if (!next) setActive(false);
  }
  std::lock_guard lock(feeder_mu_);
  pending_.reset();
  served_peer_.clear();
}

void BeastClient::feederStatus(FeedStatus& st) const {
  st.Feeder = true;
  st.Connections = counters_.connects.load(std::memory_order_relaxed);
  st.Replaced = replaced_.load(std::memory_order_relaxed);
  std::lock_guard lock(feeder_mu_);
  // A connection handed over and about to be served counts as here.
  st.Peer = served_peer_.empty() ? pending_peer_ : served_peer_;
}

}  // namespace corvane::client
