#include "internal/server/ws_session.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/common/log.h"
#include "internal/server/metrics.h"

namespace corvane::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

void ClientSet::Add(WsSession* session) {
  std::unique_lock lock(wsClientsMu);
  if (!wsClients.insert(session).second) return;
  if (!session->lean()) full.fetch_add(1, std::memory_order_relaxed);
  if (metrics) metrics->ClientConnected();
}

void ClientSet::Remove(WsSession* session) {
  std::unique_lock lock(wsClientsMu);
  if (wsClients.erase(session) == 0) return;
  if (!session->lean()) full.fetch_sub(1, std::memory_order_relaxed);
  if (metrics) metrics->ClientDisconnected();
}

size_t ClientSet::Size() {
  std::shared_lock lock(wsClientsMu);
  return wsClients.size();
}

WsSession::WsSession(tcp::socket&& socket, std::shared_ptr<ClientSet> clients, const Upgrader& upgrader, bool lean,
                     std::function<void(WsSession&)> resync)
    : ws_(std::move(socket)),
      clients_(std::move(clients)),
      read_buf_(upgrader.ReadBufferSize),
      write_timer_(ws_.get_executor()),
      close_timer_(ws_.get_executor()),
      lean_(lean),
      resync_(std::move(resync)) {
  ws_.read_message_max(kMaxClientMessage);
  ws_.write_buffer_bytes(upgrader.WriteBufferSize);
  // One frame per message, written straight from the shared text: no copy
  // into the write buffer and no masking on the server side.
  ws_.auto_fragment(false);
  ws_.text(true);
}

WsSession::~WsSession() { clients_->Remove(this); }

void WsSession::Run(http::request<http::string_body>&& request, Headers error_headers,
                    std::function<void(WsSession&)> opened) {
  request_ = std::move(request);
  opened_ = std::move(opened);
  // The switch answer gets no extra headers but the lean stream's name; a
  // refusal keeps the ones every HTTP answer carries.
  ws_.set_option(websocket::stream_base::decorator(
      [headers = std::move(error_headers), lean = lean_](websocket::response_type& res) {
        if (res.result() == http::status::switching_protocols) {
          if (lean) res.set(http::field::sec_websocket_protocol, kLeanProtocol);
          return;
        }
        for (const auto& [name, value] : headers) res.set(name, value);
      }));
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) { OnControl(kind); });
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    self->ws_.async_accept(self->request_, beast::bind_front_handler(&WsSession::OnAccept, self));
  });
}

void WsSession::OnAccept(beast::error_code ec) {
  request_ = {};
  if (ec) {
    common::log::Printf("WebSocket upgrade error: {}", ec.message());
    closed_ = true;
    beast::error_code close_ec;
    ws_.next_layer().close(close_ec);
    return;
  }
  clients_->Add(this);
  if (opened_) opened_(*this);
  opened_ = nullptr;
  DoRead();
}

void WsSession::DoRead() {
  ws_.async_read_some(net::buffer(read_buf_), beast::bind_front_handler(&WsSession::OnRead, shared_from_this()));
}

void WsSession::OnRead(beast::error_code ec, size_t) {
  // Whatever the client sends is dropped; pings and closes are answered by
  // the stream while it reads.
  if (ec || closed_) return Fail();
  DoRead();
}

void WsSession::OnControl(websocket::frame_type kind) {
  if (kind != websocket::frame_type::close) return;
  // The stream answers the close and waits for the client to end the TCP
  // connection; do not wait for ever.
  close_timer_.expires_after(kCloseTimeout);
  close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->Fail();
  });
}

void WsSession::Send(Message message, bool initial) {
  net::post(ws_.get_executor(),
            beast::bind_front_handler(&WsSession::OnSend, shared_from_this(), std::move(message), initial));
}

void WsSession::Close() {
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->Fail(); });
}

void WsSession::OnSend(Message message, bool initial) {
  if (closed_) return;
  if (lean_) {
    // What is queued but not yet being written is worth nothing next to a
    // whole picture; a client that fell behind waits for one.
    const size_t busy = writing_ ? 1 : 0;
    if (initial) {
      awaiting_picture_ = false;
      queue_.resize(std::min(queue_.size(), busy));
    } else if (awaiting_picture_) {
      return;
    } else if (queue_.size() >= kMaxQueuedMessages) {
      queue_.resize(busy);
      awaiting_picture_ = true;
      if (clients_->metrics) clients_->metrics->ClientResynced();
      if (resync_) resync_(*this);
      return;
    }
  }
  if (queue_.size() >= kMaxQueuedMessages) return Fail(/*slow=*/true);
  queue_.push_back(std::move(message));
  if (!writing_) DoWrite();
}

void WsSession::DoWrite() {
  writing_ = true;
  const uint64_t seq = ++write_seq_;
  write_timer_.expires_after(kWriteTimeout);
  write_timer_.async_wait([self = shared_from_this(), seq](beast::error_code ec) {
    if (!ec && self->writing_ && self->write_seq_ == seq) self->Fail(/*slow=*/true);
  });
  ws_.async_write(net::buffer(*queue_.front()), beast::bind_front_handler(&WsSession::OnWrite, shared_from_this()));
}

void WsSession::OnWrite(beast::error_code ec, size_t) {
  writing_ = false;
  write_timer_.cancel();
  if (ec || closed_) {
    queue_.clear();
    return Fail();
  }
  queue_.erase(queue_.begin());
  if (!queue_.empty()) DoWrite();
}

void WsSession::Fail(bool slow) {
  if (closed_) return;
  closed_ = true;
  if (slow && clients_->metrics) clients_->metrics->ClientDroppedSlow();
  clients_->Remove(this);
  write_timer_.cancel();
  close_timer_.cancel();
  // Cancels the read and any write in progress; their buffers stay alive in
  // queue_ until the write's handler has run.
  beast::error_code ec;
  ws_.next_layer().close(ec);
}

}  // namespace corvane::server
