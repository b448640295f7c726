// The WebSocket push at /ws: "initial_data" to each client right after its
// handshake, then "aircraft_update" to every client once a second.
//
// How the pieces meet: handleWebSocket runs as an ordinary route behind the
// CORS layer. It refuses a bad handshake with an HTTP error, or sets
// w.upgrade, which hands the connection, with its request and the headers set
// so far, to acceptWebSocket instead of answering. The socket then belongs to
// a WsSession on its own strand of the HTTP server's threads (which keep
// running after Stop until the Server is destroyed). Start calls
// startPushRoutines before it listens; Stop closes stopChan_ and calls
// stopPushRoutines before the HTTP shutdown.
//
// Once a second the periodic task serialises one message and queues it
// (broadcastChan); the broadcast task hands the same bytes to every session,
// which queues them for its own connection. Neither task ever waits on a
// socket.
#include <atomic>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/common/bounded_queue.h"
#include "internal/common/log.h"
#include "internal/server/json_response.h"
#include "internal/server/server.h"
#include "internal/server/websocket_upgrade.h"
#include "internal/server/ws_handshake.h"
#include "internal/server/ws_message.h"
#include "internal/server/ws_session.h"
#include "internal/server/ws_ticker.h"

namespace corvane::server {

inline constexpr size_t kBroadcastQueue = 100;
inline constexpr std::chrono::seconds kPushPeriod{1};

struct Server::WebSocketState {
  explicit WebSocketState(Server& s) : server(s) { clients->metrics = &s.metrics_.websocket; }

  // The state of `s`, made on first use: Start, Stop and the route may be
  // the first to need it, and Start and Stop may run on different threads.
  static WebSocketState& Of(const Server& s);

  void sendInitialData(WsSession& conn);
  void broadcastUpdate();
  void periodicUpdateRoutine(std::stop_token stop);
  void broadcastRoutine(std::stop_token stop);

  // Snapshots of the merger as one message; nothing when a number in it has
  // no JSON form. `took`, when given, gets the time spent serialising.
  std::optional<std::string> buildMessage(std::string_view type, size_t size_hint,
                                          common::Duration* took = nullptr);

  Server& server;
  Upgrader upgrader;
  const std::shared_ptr<ClientSet> clients = std::make_shared<ClientSet>();  // wsClients, wsClientsMu
  common::BoundedQueue<WsSession::Message> broadcastChan{kBroadcastQueue};
  std::atomic<size_t> last_size{0};  // of the previous update, to size the next buffer

  std::mutex tasks_mu;
  std::jthread broadcast_task;
  std::jthread periodic_task;
};

namespace {

std::mutex& StateMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Server::WebSocketState& Server::WebSocketState::Of(const Server& s) {
  std::lock_guard lock(StateMutex());
  auto& self = const_cast<Server&>(s);
  if (!self.ws_) self.ws_.reset(new WebSocketState(self));
  return *self.ws_;
}

void Server::WebSocketStateDeleter::operator()(WebSocketState* state) const { delete state; }

size_t Server::WebSocketClients() const { return WebSocketState::Of(*this).clients->Size(); }

void Server::handleWebSocket(Response& w, Request& r) {
  WebSocketState& ws = WebSocketState::Of(*this);
  if (std::optional<HandshakeRefusal> refusal = checkHandshake(ws.upgrader, r)) {
    common::log::Printf("WebSocket upgrade error: {}", refusal->reason);
    if (refusal->advertise_version) w.headers.Set("Sec-WebSocket-Version", "13");
    httpError(w, refusal->text, refusal->status);
    return;
  }
  w.upgrade = true;
}

void Server::acceptWebSocket(WebSocketUpgrade&& upgrade) {
  WebSocketState& ws = WebSocketState::Of(*this);
  if (upgrade.buffer.size() != 0) {
    // A client may send nothing before it has the switch answer.
    common::log::Printf("WebSocket upgrade error: client sent data before the handshake completed");
    boost::system::error_code ec;
    upgrade.socket.close(ec);
    return;
  }
  auto session = std::make_shared<WsSession>(std::move(upgrade.socket), ws.clients, ws.upgrader);
  session->Run(std::move(upgrade.request), std::move(upgrade.headers),
               [&ws](WsSession& conn) { ws.sendInitialData(conn); });
}

void Server::startPushRoutines() {
  WebSocketState& ws = WebSocketState::Of(*this);
  std::lock_guard lock(ws.tasks_mu);
  if (ws.broadcast_task.joinable()) return;
  const std::stop_token stop = stopChan_.get_token();
  ws.broadcast_task = std::jthread([&ws, stop] { ws.broadcastRoutine(stop); });
  ws.periodic_task = std::jthread([&ws, stop] { ws.periodicUpdateRoutine(stop); });
}

void Server::stopPushRoutines() {
  WebSocketState& ws = WebSocketState::Of(*this);
  std::jthread broadcast, periodic;
  {
    std::lock_guard lock(ws.tasks_mu);
    broadcast = std::move(ws.broadcast_task);
    periodic = std::move(ws.periodic_task);
  }
  if (periodic.joinable()) periodic.join();
  if (broadcast.joinable()) broadcast.join();
}

std::optional<std::string> Server::WebSocketState::buildMessage(std::string_view type, size_t size_hint,
                                                                common::Duration* took) {
  // Three snapshots, each under the merger's read lock of its own.
  const merger::AircraftMap aircraft = server.merger_.GetAircraft();
  const std::vector<merger::Source> sources = server.merger_.GetSources();
  const merger::Statistics stats = server.merger_.GetStatistics();
  std::string text;
  // Room for a message like the last one, so the text is not copied as it grows.
  if (size_hint > 0) text.reserve(size_hint + size_hint / 8 + 4096);
  bool ok;
  const auto start = common::SteadyClock::now();
  {
    common::JsonWriter jw(text);
    WriteJSON(jw, WebSocketMessage{type, unixNow(), AircraftUpdate{aircraft, sources, stats}});
    jw.Flush();
    ok = jw.ok();
  }
  if (took != nullptr) *took = common::SteadyClock::now() - start;
  if (!ok) return std::nullopt;
  return text;
}

void Server::WebSocketState::sendInitialData(WsSession& conn) {
  std::optional<std::string> text = buildMessage(kInitialData, last_size.load(std::memory_order_relaxed));
  std::string body = text ? std::move(*text) + '\n' : std::string();
  conn.Send(std::make_shared<const std::string>(std::move(body)));
}

void Server::WebSocketState::broadcastUpdate() {
  common::Duration took{};
  std::optional<std::string> text = buildMessage(kAircraftUpdate, last_size.load(std::memory_order_relaxed), &took);
  if (!text) return;
  server.metrics_.websocket.PushSerialised(took, text->size());
  last_size.store(text->size(), std::memory_order_relaxed);
  broadcastChan.TryPush(std::make_shared<const std::string>(std::move(*text)));
}

void Server::WebSocketState::periodicUpdateRoutine(std::stop_token stop) {
  Ticker ticker(kPushPeriod);
  while (ticker.Wait(stop)) broadcastUpdate();
}

void Server::WebSocketState::broadcastRoutine(std::stop_token stop) {
  std::vector<std::shared_ptr<WsSession>> targets;
  while (std::optional<WsSession::Message> message = broadcastChan.Pop(stop)) {
    if (stop.stop_requested()) break;
    {
      std::unique_lock lock(clients->wsClientsMu);
      targets.reserve(clients->wsClients.size());
      for (WsSession* conn : clients->wsClients) {
        // A session whose last owner is gone is leaving the set right now.
        if (std::shared_ptr<WsSession> live = conn->weak_from_this().lock()) {
          live->Send(*message);
          targets.push_back(std::move(live));
        }
      }
    }
    // Dropped outside the lock: the last owner's destructor takes it too.
    targets.clear();
  }
}

}  // namespace corvane::server
