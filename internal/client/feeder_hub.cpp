/*
 * Keeps one client per source and steers incoming feeder connections to it. A connection arrives
 * on a listener's accept thread and passes through a route: a source's own port leads straight to
 * that source's client, while the shared port goes through routeShared, which looks the address up
 * or makes a source. Feeders and listeners have separate mutexes, because a route may need the
 * first while Stop waits for the accept threads. Sources with their own port must be added before
 * Start, which is where ports are opened.
 */
#include "internal/client/feeder_hub.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/common/log.h"

namespace corvane::client {

namespace {
constexpr const char* kShared = "shared";
}  // namespace

std::vector<AddressRange> FeederOptions::DefaultFeederRanges() {
  auto ranges = ParseAddressRanges(DefaultFeederAllow());
  return ranges ? std::move(*ranges) : std::vector<AddressRange>{};
}

// The gate reads options_, not the parameter, which has been moved from by then; options_ must
// stay declared before gate_.
FeederHub::FeederHub(merger::Merger& merger, FeederOptions options, ClientOptions client)
    : merger_(merger),
      options_(std::move(options)),
      client_(std::move(client)),
      gate_(std::make_shared<FeederGate>(options_.allow, options_.maxConnections)) {}

FeederHub::~FeederHub() { Stop(); }

std::unique_ptr<BeastClient> FeederHub::makeClient(std::shared_ptr<const merger::SourceConfig> source) {
  auto client = NewBeastClient(std::move(source), merger_, client_);
  client->AcceptFeeders(options_.idleLimit);
  return client;
}

void FeederHub::AddSource(std::shared_ptr<const merger::SourceConfig> source) {
  if (!source) return;
  std::unique_lock lock(mu_);
  merger_.AddSource(*source);
  Feeder f;
  f.host = ParsePeerAddress(source->Host);
  f.configured = true;
  // makeClient gets a copy of the pointer, so it must come before the move below.
  f.client = makeClient(source);
  f.source = std::move(source);
  // Before Start the client just waits in the list; after it, the client starts here with the
  // saved token; after Stop it is left unstarted.
  if (started_ && !stopped_) f.client->Start(ctx_);
  feeders_.push_back(std::move(f));
}

void FeederHub::Start(std::stop_token ctx) {
  {
    std::unique_lock lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    ctx_ = ctx;
    for (Feeder& f : feeders_) f.client->Start(ctx);
  }
  std::lock_guard lock(listeners_mu_);
  auto open = [&](std::string label, std::string host, int port, FeederListener::Route route) {
    auto l = std::make_unique<FeederListener>(label, host, port, gate_, std::move(route), client_.console);
    if (common::Error err = l->Start()) {
      common::log::Printf("Feeder listener error: {}", err.message());
      return;
    }
    print(fmt::format("Listening for feeders on {}:{} ({})\n", host, l->port(), label));
    listeners_.push_back(std::move(l));
  };
  // Copied out so that mu_ is free while the ports open. The raw client pointers stay good: Sweep
  // erases no configured feeder, and growth of feeders_ moves the unique_ptr, not the client.
  std::vector<std::pair<std::shared_ptr<const merger::SourceConfig>, BeastClient*>> own;
  {
    std::shared_lock lock(mu_);
    for (Feeder& f : feeders_) {
      if (f.source->Port != 0) own.emplace_back(f.source, f.client.get());
    }
  }
  for (auto& [source, client] : own) {
    // A listening source's host is where it binds when it has a port.
    const std::string host = source->Host.empty() ? options_.host : source->Host;
    open(source->ID, host, static_cast<int>(source->Port),
         [client](std::shared_ptr<beast::TcpStream> conn, const PeerAddress&, const std::string& peerText) {
           client->Attach(std::move(conn), peerText);
           return true;
         });
  }
  if (options_.sharedPort != 0) {
    open(kShared, options_.host, options_.sharedPort,
         [this](std::shared_ptr<beast::TcpStream> conn, const PeerAddress& peer, const std::string& peerText) {
           return routeShared(std::move(conn), peer, peerText);
         });
  }
}

bool FeederHub::routeShared(std::shared_ptr<beast::TcpStream> conn, const PeerAddress& peer,
                            const std::string& peerText) {
  const std::string id = "feeder-" + peer.text;
  // One lock spans lookup, attach and insert, so Sweep cannot erase the matched feeder in between.
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  for (Feeder& f : feeders_) {
    // A configured source without a parsed host never matches here; if two share a host, the one
    // added first wins.
    const bool match = f.configured ? f.host && f.host->bytes == peer.bytes : f.source->ID == id;
    if (!match) continue;
    f.lastUp = common::SteadyClock::now();
    f.client->Attach(std::move(conn), peerText);
    return true;
  }
  // Counts sources, not connections: with a limit of 2, two made sources whose feeders have left
  // still block a third address until Sweep removes one.
  const size_t made = static_cast<size_t>(
      std::count_if(feeders_.begin(), feeders_.end(), [](const Feeder& f) { return !f.configured; }));
  if (made >= options_.maxConnections) return false;
  // Named after its address, with no position until it is configured.
  auto source = std::make_shared<const merger::SourceConfig>(
      merger::SourceConfig{.ID = id, .Name = id, .Host = peer.text, .Port = options_.sharedPort});
  merger_.AddSource(*source);
  print(fmt::format("Added source: {} ({}) at {}:{}\n", source->Name, source->ID, source->Host, source->Port));
  Feeder f;
  f.source = source;
  f.client = makeClient(source);
  f.lastUp = common::SteadyClock::now();
  f.client->Start(ctx_);
  f.client->Attach(std::move(conn), peerText);
  feeders_.push_back(std::move(f));
  return true;
}

// Ports go first, so that no route attaches to a stopped client. mu_ is taken after the accept
// threads are joined; held during the join, it would deadlock with a routeShared waiting for it.
void FeederHub::Stop() {
  {
    std::lock_guard lock(listeners_mu_);
    for (auto& l : listeners_) l->Stop();
  }
  std::unique_lock lock(mu_);
  stopped_ = true;
  for (Feeder& f : feeders_) f.client->Stop();
}

void FeederHub::Sweep() {
  std::vector<Feeder> gone;
  {
    std::unique_lock lock(mu_);
    const auto now = common::SteadyClock::now();
    for (auto it = feeders_.begin(); it != feeders_.end();) {
      const FeedStatus st = it->client->Status();
      const bool here = st.Up || !st.Peer.empty();
      if (here) it->lastUp = now;
      // lastUp moves at an attach and at sweeps that see the feeder, so the gone time runs from
      // the later of these. A limit of 0 removes the source at the first sweep that finds it
      // absent.
      if (it->configured || here || now - it->lastUp < options_.goneLimit) {
        ++it;
        continue;
      }
      merger_.RemoveSource(it->source->ID);
      gone.push_back(std::move(*it));
      it = feeders_.erase(it);
    }
  }
  // Outside the lock: a stop joins the client's threads.
  for (Feeder& f : gone) {
    f.client->Stop();
    print(fmt::format("Removed source: {} (gone for {})\n", f.source->Name,
                      common::FormatCompactDuration(options_.goneLimit)));
  }
}

std::vector<FeedStatus> FeederHub::Feeds() const {
  std::shared_lock lock(mu_);
  std::vector<FeedStatus> out;
  out.reserve(feeders_.size());
  for (const Feeder& f : feeders_) out.push_back(f.client->Status());
  return out;
}

std::vector<FeederListenerStats> FeederHub::Listeners() const {
  std::lock_guard lock(listeners_mu_);
  std::vector<FeederListenerStats> out;
  for (const auto& l : listeners_) out.push_back(l->Stats());
  return out;
}

uint16_t FeederHub::SharedPort() const { return PortOf(kShared); }

uint16_t FeederHub::PortOf(const std::string& sourceID) const {
  std::lock_guard lock(listeners_mu_);
  // Listeners that failed to start were not stored, so they give 0; stopped ones stay in the list.
  for (const auto& l : listeners_) {
    if (l->Stats().listener == sourceID) return l->port();
  }
  return 0;
}

void FeederHub::print(std::string_view line) const {
  if (client_.console) client_.console(line);
}

}  // namespace corvane::client
