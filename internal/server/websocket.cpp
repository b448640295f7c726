// The WebSocket push at /ws: "initial_data" to each client right after its
// handshake, then "aircraft_update" to every client once a second.
//
// How the pieces meet: handleWebSocket runs as an ordinary route behind the
// CORS layer. It refuses a bad handshake with an HTTP error, or sets
// w.upgrade, which hands the connection, with its request and the headers set
// so far, to acceptWebSocket instead of answering. The socket then moves to a
// WsSession on a strand of the push's own threads, which keep running after
// Stop until the Server is destroyed. Start calls startPushRoutines before
// it listens; Stop closes stop_chan_ and calls stopPushRoutines before the
// HTTP shutdown.
//
// Once a second the periodic task serialises one message and queues it
// (broadcastChan); the broadcast task hands the same bytes to every session,
// which queues them for its own connection. Neither task ever waits on a
// socket. "initial_data" is built on a task of its own, once for all the
// clients that connected meanwhile.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "internal/common/bounded_queue.h"
#include "internal/common/log.h"
#include "internal/merger/lean.h"
#include "internal/server/json_response.h"
#include "internal/server/server.h"
#include "internal/server/websocket_upgrade.h"
#include "internal/server/ws_frames.h"
#include "internal/server/ws_handshake.h"
#include "internal/server/ws_message.h"
#include "internal/server/ws_session.h"
#include "internal/server/ws_ticker.h"

namespace corvane::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

inline constexpr size_t kBroadcastQueue = 100;
// At most this many threads for the push's connections.
inline constexpr unsigned kMaxPushThreads = 8;
inline constexpr std::chrono::seconds kPushPeriod{1};
// zlib's level for the lean stream's messages (README, "The lean stream").
inline constexpr int kLeanDeflateLevel = 6;

struct Server::WebSocketState {
  explicit WebSocketState(Server& s) : server(s) { clients->metrics = &s.metrics_.websocket; }
  ~WebSocketState();

  // The state of `s`, made on first use: Start, Stop and the route may be
  // the first to need it, and Start and Stop may run on different threads.
  static WebSocketState& Of(const Server& s);

  // Queues `conn` for its "initial_data"; initialRoutine builds it.
  void requestInitialData(const std::shared_ptr<WsSession>& conn);
  // One build for every connection that asked since the last build began:
  // each still gets a snapshot taken after its handshake.
  void sendInitialData(const std::vector<std::shared_ptr<WsSession>>& conns);
  void initialRoutine(std::stop_token stop);
  // One tick: builds each form that somebody reads, from one set of
  // snapshots; nothing at all when nobody is connected.
  void pushTick();
  void broadcastUpdate(const merger::AircraftMap& aircraft, const std::vector<merger::Source>& sources,
                       const merger::Statistics& stats);
  void leanUpdate(const merger::AircraftMap& aircraft, const std::vector<merger::Source>& sources,
                  const merger::Statistics& stats);
  // A lean client that has just joined, or fell behind, gets the next picture whole.
  void requestLeanPicture(const std::shared_ptr<WsSession>& conn);
  bool leanWanted();
  void periodicUpdateRoutine(std::stop_token stop);
  void broadcastRoutine(std::stop_token stop);

  // Snapshots of the merger as one message; nothing when a number in it has
  // no JSON form. `took`, when given, gets the time spent serialising.
  std::optional<std::string> buildMessage(std::string_view type, size_t size_hint, common::Duration* took = nullptr);

  Server& server;
  Upgrader upgrader;
  const std::shared_ptr<ClientSet> clients = std::make_shared<ClientSet>();  // wsClients, wsClientsMu
  common::BoundedQueue<WsSession::Message> broadcastChan{kBroadcastQueue};
  std::atomic<size_t> last_size{0};  // of the previous update, to size the next buffer

  // The lean stream: its picture (periodic task only) and its clients, those
  // that have the current picture and those waiting for a whole one.
  merger::LeanStream lean{isAircraftUseful};
  std::mutex lean_mu;
  std::vector<std::weak_ptr<WsSession>> lean_clients;
  std::vector<std::weak_ptr<WsSession>> lean_waiting;

  // Moves an upgraded connection onto the push's own threads. Nothing when
  // that fails; the client has been answered 500 then.
  std::optional<tcp::socket> takeOver(WebSocketUpgrade& upgrade, boost::system::error_code& ec);

  std::mutex tasks_mu;
  std::jthread broadcast_task;
  std::jthread periodic_task;

  // The push's own threads, started with the first connection and kept
  // until the Server goes (connections outlive Stop). Fanning one large
  // message out to every client takes all the CPU it can get; on threads of
  // its own it never holds up the HTTP server's requests.
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> io_work;
  std::vector<std::thread> io_threads;

  // Serialising a full picture takes long: it is kept off the connections'
  // threads. This task lives as long as the Server, since connections
  // outlive Stop.
  std::mutex initial_mu;
  std::condition_variable_any initial_cv;
  std::vector<std::weak_ptr<WsSession>> initial_waiting;
  std::jthread initial_task;  // last: ends before the members it uses
};

namespace {

// The answer when a connection cannot be taken over. The HTTP side has let
// go of it already, so it is written here: best effort, never waiting.
void answerCannotTakeOver(int fd, const Headers& headers) {
  std::string answer = "HTTP/1.1 500 Internal Server Error\r\n";
  for (const auto& [name, value] : headers) answer += name + ": " + value + "\r\n";
  answer +=
      "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 22\r\n"
      "Connection: close\r\n\r\nInternal Server Error\n";
  [[maybe_unused]] const ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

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

Server::WebSocketState::~WebSocketState() {
  initial_task = {};  // stops and joins it
  {
    std::lock_guard lock(tasks_mu);
    io_work.reset();
  }
  ioc.stop();
  for (std::thread& t : io_threads) t.join();
  // Destroying ioc now destroys the sessions still waiting in it.
}

std::optional<tcp::socket> Server::WebSocketState::takeOver(WebSocketUpgrade& upgrade, boost::system::error_code& ec) {
  {
    std::lock_guard lock(tasks_mu);
    if (io_threads.empty()) {
      io_work.emplace(ioc.get_executor());
      const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, kMaxPushThreads);
      for (unsigned i = 0; i < n; ++i) {
        io_threads.emplace_back([this] {
          while (true) {
            try {
              ioc.run();
              return;
            } catch (const std::exception& e) {
              common::log::Printf("websocket: handler error: {}", e.what());
            }
          }
        });
      }
    }
  }
  tcp::socket& socket = upgrade.socket;
  const tcp::endpoint local = socket.local_endpoint(ec);
  tcp::socket::native_handle_type fd = -1;
  if (!ec) fd = socket.release(ec);
  if (ec) {
    if (socket.is_open()) {
      answerCannotTakeOver(socket.native_handle(), upgrade.headers);
      boost::system::error_code close_ec;
      socket.close(close_ec);
    }
    return std::nullopt;
  }
  tcp::socket moved(net::make_strand(ioc));
  moved.assign(local.protocol(), fd, ec);
  if (ec) {
    // Nobody owns the descriptor now.
    answerCannotTakeOver(fd, upgrade.headers);
    ::close(fd);
    return std::nullopt;
  }
  return moved;
}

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
  boost::system::error_code ec;
  std::optional<tcp::socket> socket = ws.takeOver(upgrade, ec);
  if (!socket) {
    common::log::Printf("WebSocket upgrade error: cannot take over the connection: {}", ec.message());
    return;
  }
  std::vector<std::string_view> offered;
  for (const auto& field : upgrade.request) {
    if (field.name() == boost::beast::http::field::sec_websocket_protocol) offered.push_back(field.value());
  }
  const bool lean = offersSubprotocol(offered, kLeanProtocol);
  if (lean) {
    auto session =
        std::make_shared<WsSession>(std::move(*socket), ws.clients, ws.upgrader, /*lean=*/true,
                                    [&ws](WsSession& conn) { ws.requestLeanPicture(conn.shared_from_this()); });
    session->Run(
        std::move(upgrade.request), std::move(upgrade.headers),
        [&ws](WsSession& conn) { ws.requestLeanPicture(conn.shared_from_this()); }, ws.upgrader.LeanDeflate);
    return;
  }
  auto session = std::make_shared<WsSession>(std::move(*socket), ws.clients, ws.upgrader);
  session->Hold(std::move(upgrade.admission));
  session->Run(std::move(upgrade.request), std::move(upgrade.headers),
               [&ws](WsSession& conn) { ws.requestInitialData(conn.shared_from_this()); });
}

void Server::startPushRoutines() {
  WebSocketState& ws = WebSocketState::Of(*this);
  std::lock_guard lock(ws.tasks_mu);
  if (ws.broadcast_task.joinable()) return;
  const std::stop_token stop = stop_chan_.get_token();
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

namespace {

void WriteMessage(std::string& text, std::string_view type, const merger::AircraftMap& aircraft,
                  const std::vector<merger::Source>& sources, const merger::Statistics& stats, bool& ok) {
  common::JsonWriter jw(text);
  WriteJSON(jw, WebSocketMessage{type, unixNow(), AircraftUpdate{aircraft, sources, stats}});
  jw.Flush();
  ok = jw.ok();
}

}  // namespace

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
  WriteMessage(text, type, aircraft, sources, stats, ok);
  if (took != nullptr) *took = common::SteadyClock::now() - start;
  if (!ok) return std::nullopt;
  return text;
}

void Server::WebSocketState::requestInitialData(const std::shared_ptr<WsSession>& conn) {
  std::lock_guard lock(initial_mu);
  initial_waiting.push_back(conn);
  if (!initial_task.joinable()) {
    initial_task = std::jthread([this](std::stop_token stop) { initialRoutine(stop); });
  }
  initial_cv.notify_one();
}

void Server::WebSocketState::initialRoutine(std::stop_token stop) {
  std::vector<std::shared_ptr<WsSession>> conns;
  while (true) {
    {
      std::unique_lock lock(initial_mu);
      if (!initial_cv.wait(lock, stop, [&] { return !initial_waiting.empty(); })) return;
      for (const auto& weak : initial_waiting) {
        if (auto conn = weak.lock()) conns.push_back(std::move(conn));
      }
      initial_waiting.clear();
    }
    sendInitialData(conns);
    conns.clear();
  }
}

void Server::WebSocketState::sendInitialData(const std::vector<std::shared_ptr<WsSession>>& conns) {
  if (conns.empty()) return;
  std::optional<std::string> text = buildMessage(kInitialData, last_size.load(std::memory_order_relaxed));
  // A picture that cannot be written goes out as an empty message.
  std::string body = text ? std::move(*text) + '\n' : std::string();
  const auto message = std::make_shared<const std::string>(std::move(body));
  for (const auto& conn : conns) conn->Send(message);
}

void Server::WebSocketState::broadcastUpdate(const merger::AircraftMap& aircraft,
                                             const std::vector<merger::Source>& sources,
                                             const merger::Statistics& stats) {
  std::string text;
  const size_t hint = last_size.load(std::memory_order_relaxed);
  if (hint > 0) text.reserve(hint + hint / 8 + 4096);
  bool ok;
  const auto start = common::SteadyClock::now();
  WriteMessage(text, kAircraftUpdate, aircraft, sources, stats, ok);
  if (!ok) return;
  server.metrics_.websocket.PushSerialised(common::SteadyClock::now() - start, text.size());
  last_size.store(text.size(), std::memory_order_relaxed);
  broadcastChan.TryPush(std::make_shared<const std::string>(std::move(text)));
}

void Server::WebSocketState::requestLeanPicture(const std::shared_ptr<WsSession>& conn) {
  std::lock_guard lock(lean_mu);
  std::erase_if(lean_clients, [&](const auto& w) { return w.expired() || w.lock() == conn; });
  for (const auto& w : lean_waiting) {
    if (w.lock() == conn) return;
  }
  lean_waiting.push_back(conn);
}

bool Server::WebSocketState::leanWanted() {
  std::lock_guard lock(lean_mu);
  std::erase_if(lean_clients, [](const auto& w) { return w.expired(); });
  std::erase_if(lean_waiting, [](const auto& w) { return w.expired(); });
  return !lean_clients.empty() || !lean_waiting.empty();
}

void Server::WebSocketState::leanUpdate(const merger::AircraftMap& aircraft, const std::vector<merger::Source>& sources,
                                        const merger::Statistics& stats) {
  std::vector<std::weak_ptr<WsSession>> current, joining;
  {
    std::lock_guard lock(lean_mu);
    current = lean_clients;
    joining.swap(lean_waiting);
  }
  std::optional<merger::LeanStream::Built> built = lean.Advance(aircraft, sources, stats, unixNow(), !joining.empty());
  if (!built) {
    // The picture stays as it was; the newcomers wait for the next one.
    std::lock_guard lock(lean_mu);
    lean_waiting.insert(lean_waiting.end(), joining.begin(), joining.end());
    return;
  }
  server.metrics_.websocket.LeanBuilt(built->update.size());
  // Compressed once for all the clients that agreed on it.
  auto any_deflate = [](const std::vector<std::weak_ptr<WsSession>>& conns) {
    return std::any_of(conns.begin(), conns.end(), [](const auto& w) {
      auto conn = w.lock();
      return conn && conn->deflate();
    });
  };
  auto deflated = [](const std::string& text) {
    return std::make_shared<const std::string>(deflateMessage(text, kLeanDeflateLevel));
  };
  const auto update = std::make_shared<const std::string>(std::move(built->update));
  const WsSession::Message update_deflated = any_deflate(current) ? deflated(*update) : nullptr;
  for (const auto& w : current) {
    if (auto conn = w.lock()) conn->Send(update, /*initial=*/false, update_deflated);
  }
  if (joining.empty()) return;
  const auto initial = std::make_shared<const std::string>(std::move(built->initial));
  const WsSession::Message initial_deflated = any_deflate(joining) ? deflated(*initial) : nullptr;
  for (const auto& w : joining) {
    if (auto conn = w.lock()) conn->Send(initial, /*initial=*/true, initial_deflated);
  }
  // From now on they get the changes.
  std::lock_guard lock(lean_mu);
  for (const auto& w : joining) {
    auto conn = w.lock();
    if (!conn) continue;
    const bool waits =
        std::any_of(lean_waiting.begin(), lean_waiting.end(), [&](const auto& x) { return x.lock() == conn; });
    if (!waits) lean_clients.push_back(conn);
  }
}

void Server::WebSocketState::pushTick() {
  server.metrics_.websocket.ticks.fetch_add(1, std::memory_order_relaxed);
  const bool full = clients->FullSize() > 0;
  const bool lean_wanted = leanWanted();
  if (!lean_wanted) lean.Reset();
  if (!full && !lean_wanted) return;
  // Three snapshots, each under the merger's read lock of its own, for both forms.
  const merger::AircraftMap aircraft = server.merger_.GetAircraft();
  const std::vector<merger::Source> sources = server.merger_.GetSources();
  const merger::Statistics stats = server.merger_.GetStatistics();
  if (full) broadcastUpdate(aircraft, sources, stats);
  if (lean_wanted) leanUpdate(aircraft, sources, stats);
}

void Server::WebSocketState::periodicUpdateRoutine(std::stop_token stop) {
  Ticker ticker(kPushPeriod);
  while (ticker.Wait(stop)) pushTick();
}

void Server::WebSocketState::broadcastRoutine(std::stop_token stop) {
  std::vector<std::shared_ptr<WsSession>> targets;
  while (std::optional<WsSession::Message> message = broadcastChan.Pop(stop)) {
    if (stop.stop_requested()) break;
    {
      std::unique_lock lock(clients->wsClientsMu);
      targets.reserve(clients->wsClients.size());
      for (WsSession* conn : clients->wsClients) {
        if (conn->lean()) continue;  // the lean stream has its own messages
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
