// ClientSet: the open WebSocket connections of the push. Sessions add
// themselves once their handshake is done and remove themselves on every way
// out; Broadcast hands one message to every session of the full form.
//
//   auto clients = std::make_shared<ClientSet>(&metrics.websocket);
//   clients->Broadcast(message);  // never sends under the set's lock
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>

namespace corvane::server {

class WsSession;
struct WebSocketMetrics;

class ClientSet {
 public:
  // `metrics`, when given, counts joins, leaves and slow drops; it must
  // outlive every session of the set.
  explicit ClientSet(WebSocketMetrics* metrics = nullptr) : metrics_(metrics) {}
  ClientSet(const ClientSet&) = delete;
  ClientSet& operator=(const ClientSet&) = delete;

  void Add(WsSession* session);
  void Remove(WsSession* session);  // no effect when it is not there
  size_t Size() const;
  // Open connections of the full form (the lean ones do not count).
  size_t FullSize() const { return full_.load(std::memory_order_relaxed); }

  // Queues `message` at every session of the full form; the lean stream has
  // messages of its own. The sessions are collected under the lock and sent
  // to outside it.
  void Broadcast(const std::shared_ptr<const std::string>& message) const;

  WebSocketMetrics* metrics() const { return metrics_; }

 private:
  WebSocketMetrics* const metrics_;
  mutable std::shared_mutex mu_;
  std::unordered_set<WsSession*> sessions_;  // guarded by mu_
  std::atomic<size_t> full_{0};
};

}  // namespace corvane::server
