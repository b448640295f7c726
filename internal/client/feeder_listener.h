// FeederListener: one TCP port that Beast feeders connect to. An accept
// thread checks each connection against the allowed networks and the limit
// on feeder connections, and hands the ones it keeps to `route`, which gives
// them to a source's client. Refusals are counted and logged (at most one
// line a second per port).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/beast/tcp.h"
#include "internal/client/address_range.h"
#include "internal/client/options.h"
#include "internal/common/error.h"

namespace corvane::client {

// What every feeder port of the program shares: the allowed networks and
// the count of open feeder connections. Made with make_shared.
class FeederGate : public std::enable_shared_from_this<FeederGate> {
 public:
  FeederGate(std::vector<AddressRange> allow, size_t maxConnections) : allow_(std::move(allow)), max_(maxConnections) {}
  bool Allowed(const PeerAddress& a) const { return AnyContains(allow_, a); }
  // A stream over `fd` that holds one of the connections until its last
  // reference goes; nothing (and `fd` closed) when all are taken.
  std::shared_ptr<beast::TcpStream> Take(int fd);
  size_t open() const { return open_.load(std::memory_order_relaxed); }

 private:
  const std::vector<AddressRange> allow_;
  const size_t max_;
  std::atomic<size_t> open_{0};
};

struct FeederListenerStats {
  std::string listener;  // the source's ID, or "shared"
  uint16_t port = 0;
  uint64_t accepted = 0;
  uint64_t refusedNotAllowed = 0;
  uint64_t refusedLimit = 0;
};

class FeederListener {
 public:
  // Takes a kept connection from a feeder; false refuses it (counted as over
  // the limit). Runs on the accept thread and must not block.
  using Route = std::function<bool(std::shared_ptr<beast::TcpStream> conn, const PeerAddress& peer,
                                   const std::string& peerWithPort)>;

  // `gate` outlives the listener.
  FeederListener(std::string label, std::string host, int port, std::shared_ptr<FeederGate> gate, Route route,
                 Console console);
  ~FeederListener();
  FeederListener(const FeederListener&) = delete;
  FeederListener& operator=(const FeederListener&) = delete;

  // Binds `host` (empty: every interface) and starts the accept thread.
  common::Error Start();
  // Closes the port and joins the accept thread. Connections already handed
  // over are their clients' business.
  void Stop();
  uint16_t port() const { return bound_.load(std::memory_order_relaxed); }
  FeederListenerStats Stats() const;

 private:
  void acceptLoop(std::stop_token stop);
  void refuse(const std::string& peer, const char* why);

  const std::string label_, host_;
  const int port_;
  std::shared_ptr<FeederGate> gate_;
  Route route_;
  Console console_;
  int fd_ = -1;
  std::atomic<uint16_t> bound_{0};
  std::atomic<uint64_t> accepted_{0}, refused_not_allowed_{0}, refused_limit_{0};
  // Accept thread only: the refusal lines' rate limit.
  common::SteadyClock::time_point last_refusal_line_{};
  uint64_t unreported_ = 0;
  std::mutex mu_;  // Start/Stop
  std::jthread thread_;
};

}  // namespace corvane::client
