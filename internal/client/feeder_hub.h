// FeederHub: the sources whose receivers connect in. Each configured
// listening source with a port of its own gets a FeederListener there; the
// shared feeder port, when on, takes any allowed feeder: a connection whose
// address is a listening source's host becomes that source, any other a new
// source named after its address ("feeder-203.0.113.7"), which is removed
// once it has been gone for the stale time. Every source has a BeastClient
// in feeder mode, so feeders take the dialled receivers' frame path.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/client/address_range.h"
#include "internal/client/beast_client.h"
#include "internal/client/feeder_listener.h"
#include "internal/client/options.h"
#include "internal/merger/merger.h"

namespace corvane::client {

struct FeederOptions {
  // Bound by the shared port and by listening sources without a host of
  // their own; empty: every interface.
  std::string host;
  // The shared feeder port; 0 leaves it off.
  int sharedPort = 0;
  // Networks that may connect; others are refused at accept.
  std::vector<AddressRange> allow = DefaultFeederRanges();
  // Feeder connections open at once, over every port; also the most sources
  // the shared port makes.
  size_t maxConnections = 256;
  // A connection that sends nothing for this long is closed.
  common::Duration idleLimit = std::chrono::seconds(60);
  // A source the shared port made goes when gone for this long.
  common::Duration goneLimit = merger::kStaleTimeout;

  static std::vector<AddressRange> DefaultFeederRanges();
};

class FeederHub {
 public:
  // `merger` outlives the hub; `client` is what every feeder's client gets.
  FeederHub(merger::Merger& merger, FeederOptions options, ClientOptions client);
  ~FeederHub();
  FeederHub(const FeederHub&) = delete;
  FeederHub& operator=(const FeederHub&) = delete;

  // A configured listening source: registered with the merger, fed through
  // its own port (source->Port, bound at source->Host or the hub's host) when
  // it has one, and through the shared port from the address source->Host.
  void AddSource(std::shared_ptr<const merger::SourceConfig> source);
  // Starts the clients and opens the ports; a port it cannot have is
  // reported and the rest runs on. Clients end also when `ctx` is triggered.
  void Start(std::stop_token ctx);
  // Closes the ports, then stops every client (closing their connections).
  void Stop();
  // Removes the sources the shared port made that have been gone for the
  // gone limit. Called by the cleanup timer.
  void Sweep();

  std::vector<FeedStatus> Feeds() const;
  std::vector<FeederListenerStats> Listeners() const;
  // The bound shared port and a source's own bound port; 0 when none.
  uint16_t SharedPort() const;
  uint16_t PortOf(const std::string& sourceID) const;

 private:
  struct Feeder {
    std::shared_ptr<const merger::SourceConfig> source;
    std::unique_ptr<BeastClient> client;
    std::optional<PeerAddress> host;  // matched against the shared port's peers
    bool configured = false;
    common::SteadyClock::time_point lastUp{};
  };

  bool routeShared(std::shared_ptr<beast::TcpStream> conn, const PeerAddress& peer, const std::string& peerText);
  std::unique_ptr<BeastClient> makeClient(std::shared_ptr<const merger::SourceConfig> source);
  void print(std::string_view line) const;

  merger::Merger& merger_;
  const FeederOptions options_;
  const ClientOptions client_;
  const std::shared_ptr<FeederGate> gate_;

  mutable std::shared_mutex mu_;  // guards feeders_, ctx_ and stopped_; taken before the merger's lock
  std::vector<Feeder> feeders_;
  std::stop_token ctx_;
  bool started_ = false, stopped_ = false;

  // Guards listeners_; never taken by a route, so Stop may join the accept
  // threads while holding it.
  mutable std::mutex listeners_mu_;
  std::vector<std::unique_ptr<FeederListener>> listeners_;
};

}  // namespace corvane::client
