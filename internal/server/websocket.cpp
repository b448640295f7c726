// The WebSocket push (websocket.h).
//
// How the pieces meet: Handshake runs as an ordinary route behind the CORS
// layer. It refuses a bad handshake with an HTTP error, or sets w.upgrade,
// which hands the connection, with its request and the headers set so far,
// to Accept instead of answering. The socket then moves to a WsSession on a
// strand of the push's own threads, which keep running after Stop until the
// push is destroyed. The Server calls Start before it listens and Stop
// before the HTTP shutdown.
//
// Once a second the periodic task serialises one message and queues it
// (broadcast_queue_); the broadcast task hands the same bytes to every
// session (ClientSet::Broadcast), which queues them for its own connection.
// Neither task ever waits on a socket. "initial_data" is built on a task of
// its own, once for all the clients that connected meanwhile.
#include "internal/server/websocket.h"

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
#include "internal/server/client_set.h"
#include "internal/server/json_response.h"
#include "internal/server/metrics.h"
#include "internal/server/rest.h"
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
// libdeflate's level for the lean stream's messages (README, "The lean stream").
inline constexpr int kLeanDeflateLevel = 6;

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

}  // namespace

WebSocketPush::WebSocketPush(const merger::Merger& merger, WebSocketMetrics& metrics)
    : merger_(merger),
      metrics_(metrics),
      clients_(std::make_shared<ClientSet>(&metrics)),
      broadcast_queue_(kBroadcastQueue),
      lean_(isAircraftUseful) {}

WebSocketPush::~WebSocketPush() {
  Stop();
  initial_task_ = {};  // stops and joins it
  {
    std::lock_guard lock(tasks_mu_);
    io_work_.reset();
  }
  ioc_.stop();
  for (std::thread& t : io_threads_) t.join();
  // Destroying ioc_ now destroys the sessions still waiting in it.
}

std::optional<tcp::socket> WebSocketPush::TakeOver(WebSocketUpgrade& upgrade, boost::system::error_code& ec) {
  {
    std::lock_guard lock(tasks_mu_);
    if (io_threads_.empty()) {
      io_work_.emplace(ioc_.get_executor());
      const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, kMaxPushThreads);
      for (unsigned i = 0; i < n; ++i) {
        io_threads_.emplace_back([this] {
          while (true) {
            try {
              ioc_.run();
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
  tcp::socket moved(net::make_strand(ioc_));
  moved.assign(local.protocol(), fd, ec);
  if (ec) {
    // Nobody owns the descriptor now.
    answerCannotTakeOver(fd, upgrade.headers);
    ::close(fd);
    return std::nullopt;
  }
  return moved;
}

size_t WebSocketPush::Clients() const { return clients_->Size(); }

void WebSocketPush::Handshake(Response& w, Request& r) {
  if (std::optional<HandshakeRefusal> refusal = checkHandshake(upgrader_, r)) {
    common::log::Printf("WebSocket upgrade error: {}", refusal->reason);
    if (refusal->advertise_version) w.headers.Set("Sec-WebSocket-Version", "13");
    httpError(w, refusal->text, refusal->status);
    return;
  }
  w.upgrade = true;
}

void WebSocketPush::Accept(WebSocketUpgrade&& upgrade) {
  if (upgrade.buffer.size() != 0) {
    // A client may send nothing before it has the switch answer.
    common::log::Printf("WebSocket upgrade error: client sent data before the handshake completed");
    boost::system::error_code ec;
    upgrade.socket.close(ec);
    return;
  }
  boost::system::error_code ec;
  std::optional<tcp::socket> socket = TakeOver(upgrade, ec);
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
        std::make_shared<WsSession>(std::move(*socket), clients_, upgrader_, /*lean=*/true,
                                    [this](WsSession& conn) { RequestLeanPicture(conn.shared_from_this()); });
    session->Run(
        std::move(upgrade.request), std::move(upgrade.headers),
        [this](WsSession& conn) { RequestLeanPicture(conn.shared_from_this()); }, upgrader_.LeanDeflate);
    return;
  }
  auto session = std::make_shared<WsSession>(std::move(*socket), clients_, upgrader_);
  session->Hold(std::move(upgrade.admission));
  session->Run(std::move(upgrade.request), std::move(upgrade.headers),
               [this](WsSession& conn) { RequestInitialData(conn.shared_from_this()); });
}

void WebSocketPush::Start() {
  std::lock_guard lock(tasks_mu_);
  if (broadcast_task_.joinable()) return;
  const std::stop_token stop = stop_.get_token();
  broadcast_task_ = std::jthread([this, stop] { BroadcastRoutine(stop); });
  periodic_task_ = std::jthread([this, stop] { PeriodicUpdateRoutine(stop); });
}

void WebSocketPush::Stop() {
  stop_.request_stop();
  std::jthread broadcast, periodic;
  {
    std::lock_guard lock(tasks_mu_);
    broadcast = std::move(broadcast_task_);
    periodic = std::move(periodic_task_);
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

std::optional<std::string> WebSocketPush::BuildMessage(std::string_view type, size_t size_hint) {
  // Three snapshots, each under the merger's read lock of its own.
  const merger::AircraftMap aircraft = merger_.GetAircraft();
  const std::vector<merger::Source> sources = merger_.GetSources();
  const merger::Statistics stats = merger_.GetStatistics();
  std::string text;
  // Room for a message like the last one, so the text is not copied as it grows.
  if (size_hint > 0) text.reserve(size_hint + size_hint / 8 + 4096);
  bool ok;
  WriteMessage(text, type, aircraft, sources, stats, ok);
  if (!ok) return std::nullopt;
  return text;
}

void WebSocketPush::RequestInitialData(const std::shared_ptr<WsSession>& conn) {
  std::lock_guard lock(initial_mu_);
  initial_waiting_.push_back(conn);
  if (!initial_task_.joinable()) {
    initial_task_ = std::jthread([this](std::stop_token stop) { InitialRoutine(stop); });
  }
  initial_cv_.notify_one();
}

void WebSocketPush::InitialRoutine(std::stop_token stop) {
  std::vector<std::shared_ptr<WsSession>> conns;
  while (true) {
    {
      std::unique_lock lock(initial_mu_);
      if (!initial_cv_.wait(lock, stop, [&] { return !initial_waiting_.empty(); })) return;
      for (const auto& weak : initial_waiting_) {
        if (auto conn = weak.lock()) conns.push_back(std::move(conn));
      }
      initial_waiting_.clear();
    }
    SendInitialData(conns);
    conns.clear();
  }
}

void WebSocketPush::SendInitialData(const std::vector<std::shared_ptr<WsSession>>& conns) {
  if (conns.empty()) return;
  std::optional<std::string> text = BuildMessage(kInitialData, last_size_.load(std::memory_order_relaxed));
  // A picture that cannot be written goes out as an empty message.
  std::string body = text ? std::move(*text) + '\n' : std::string();
  const auto message = std::make_shared<const std::string>(std::move(body));
  for (const auto& conn : conns) conn->Send(message);
}

void WebSocketPush::BroadcastUpdate(const merger::AircraftMap& aircraft, const std::vector<merger::Source>& sources,
                                    const merger::Statistics& stats) {
  std::string text;
  const size_t hint = last_size_.load(std::memory_order_relaxed);
  if (hint > 0) text.reserve(hint + hint / 8 + 4096);
  bool ok;
  const auto start = common::SteadyClock::now();
  WriteMessage(text, kAircraftUpdate, aircraft, sources, stats, ok);
  if (!ok) return;
  metrics_.PushSerialised(common::SteadyClock::now() - start, text.size());
  last_size_.store(text.size(), std::memory_order_relaxed);
  broadcast_queue_.TryPush(std::make_shared<const std::string>(std::move(text)));
}

void WebSocketPush::RequestLeanPicture(const std::shared_ptr<WsSession>& conn) {
  std::lock_guard lock(lean_mu_);
  std::erase_if(lean_clients_, [&](const auto& w) { return w.expired() || w.lock() == conn; });
  for (const auto& w : lean_waiting_) {
    if (w.lock() == conn) return;
  }
  lean_waiting_.push_back(conn);
}

bool WebSocketPush::LeanWanted() {
  std::lock_guard lock(lean_mu_);
  std::erase_if(lean_clients_, [](const auto& w) { return w.expired(); });
  std::erase_if(lean_waiting_, [](const auto& w) { return w.expired(); });
  return !lean_clients_.empty() || !lean_waiting_.empty();
}

void WebSocketPush::LeanUpdate(const LeanBuild& build) {
  std::vector<std::weak_ptr<WsSession>> current, joining;
  {
    std::lock_guard lock(lean_mu_);
    current = lean_clients_;
    joining.swap(lean_waiting_);
  }
  std::optional<merger::LeanStream::Built> built = build(unixNow(), !joining.empty());
  if (!built) {
    // The picture stays as it was; the newcomers wait for the next one.
    std::lock_guard lock(lean_mu_);
    lean_waiting_.insert(lean_waiting_.end(), joining.begin(), joining.end());
    return;
  }
  metrics_.LeanBuilt(built->update.size());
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
  std::lock_guard lock(lean_mu_);
  for (const auto& w : joining) {
    auto conn = w.lock();
    if (!conn) continue;
    const bool waits =
        std::any_of(lean_waiting_.begin(), lean_waiting_.end(), [&](const auto& x) { return x.lock() == conn; });
    if (!waits) lean_clients_.push_back(conn);
  }
}

void WebSocketPush::PushTick() {
  metrics_.ticks.fetch_add(1, std::memory_order_relaxed);
  const bool full = clients_->FullSize() > 0;
  const bool lean_wanted = LeanWanted();
  if (!lean_wanted) lean_.Reset();
  if (!full && !lean_wanted) return;
  if (!full) {
    // The lean picture alone is written aircraft by aircraft under each
    // shard's lock: no copy of the store to build and free each second.
    LeanUpdate([this](int64_t timestamp, bool initial) {
      lean_.Begin(timestamp, initial);
      merger_.ForEachAircraft(
          [this](uint32_t icao, const merger::AircraftState& state,
                 const merger::History<merger::PositionPoint>& positions) { lean_.Add(icao, state, positions); });
      return lean_.Finish(merger_.GetSources(), merger_.GetStatistics());
    });
    return;
  }
  // Three snapshots, each under the merger's lock of its own, for both forms.
  const merger::AircraftMap aircraft = merger_.GetAircraft(merger::SnapshotHistories::kAll);
  const std::vector<merger::Source> sources = merger_.GetSources();
  const merger::Statistics stats = merger_.GetStatistics();
  BroadcastUpdate(aircraft, sources, stats);
  if (lean_wanted) {
    LeanUpdate(
        [&](int64_t timestamp, bool initial) { return lean_.Advance(aircraft, sources, stats, timestamp, initial); });
  }
}

void WebSocketPush::PeriodicUpdateRoutine(std::stop_token stop) {
  Ticker ticker(kPushPeriod);
  while (ticker.Wait(stop)) PushTick();
}

void WebSocketPush::BroadcastRoutine(std::stop_token stop) {
  while (std::optional<WsSession::Message> message = broadcast_queue_.Pop(stop)) {
    if (stop.stop_requested()) break;
    clients_->Broadcast(*message);
  }
}

}  // namespace corvane::server
