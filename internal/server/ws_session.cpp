#include "internal/server/ws_session.h"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/common/log.h"
#include "internal/server/client_set.h"
#include "internal/server/metrics.h"

namespace corvane::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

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
                    std::function<void(WsSession&)> opened, bool allow_deflate) {
  request_ = std::move(request);
  opened_ = std::move(opened);
  if (lean_ && allow_deflate) {
    std::vector<std::string_view> offered;
    for (const auto& field : request_) {
      if (field.name() == http::field::sec_websocket_extensions) offered.push_back(field.value());
    }
    extension_ = acceptDeflate(offered);
    deflate_ = extension_.has_value();
  }
  // The switch answer gets no extra headers but the lean stream's name and
  // compression; a refusal keeps the ones every HTTP answer carries.
  ws_.set_option(websocket::stream_base::decorator(
      [headers = std::move(error_headers), lean = lean_, extension = extension_](websocket::response_type& res) {
        if (res.result() == http::status::switching_protocols) {
          if (lean) res.set(http::field::sec_websocket_protocol, kLeanProtocol);
          if (extension) res.set(http::field::sec_websocket_extensions, *extension);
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
  if (lean_) {
    reader_ = std::make_unique<FrameReader>(kMaxClientMessage, deflate_);
    return DoRawRead();
  }
  DoRead();
}

void WsSession::DoRawRead() {
  ws_.next_layer().async_read_some(net::buffer(read_buf_),
                                   beast::bind_front_handler(&WsSession::OnRawRead, shared_from_this()));
}

void WsSession::OnRawRead(beast::error_code ec, size_t n) {
  if (ec || closed_) return Fail();
  reader_->Feed(std::string_view(read_buf_.data(), n), [this](FrameReader::Event e, std::string_view payload) {
    switch (e) {
      case FrameReader::Event::Ping: QueueControl(kOpPong, std::string(payload)); break;
      case FrameReader::Event::Close:
        // Echo the status code, then end the connection: the server closes first.
        QueueControl(kOpClose, std::string(payload.substr(0, 2)));
        break;
      case FrameReader::Event::Fail: {
        const uint16_t code = reader_->code();
        QueueControl(kOpClose, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)});
        break;
      }
    }
  });
  if (reader_->done()) {
    close_after_write_ = true;
    // Do not wait for ever for the close frame to leave.
    close_timer_.expires_after(kCloseTimeout);
    close_timer_.async_wait([self = shared_from_this()](beast::error_code timer_ec) {
      if (!timer_ec) self->Fail();
    });
    return;
  }
  DoRawRead();
}

void WsSession::QueueControl(uint8_t opcode, std::string payload) {
  if (closed_ || close_after_write_) return;
  auto body = std::make_shared<const std::string>(std::move(payload));
  queue_.push_back(Out{body, frameHeader(opcode, body->size()), /*control=*/true});
  if (!writing_) DoWrite();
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

void WsSession::Send(Message message, bool initial, Message deflated) {
  net::post(ws_.get_executor(), beast::bind_front_handler(&WsSession::OnSend, shared_from_this(), std::move(message),
                                                          initial, std::move(deflated)));
}

void WsSession::Close() {
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->Fail(); });
}

void WsSession::OnSend(Message message, bool initial, Message deflated) {
  if (closed_ || close_after_write_) return;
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
      if (clients_->metrics()) clients_->metrics()->ClientResynced();
      if (resync_) resync_(*this);
      return;
    }
  }
  if (queue_.size() >= kMaxQueuedMessages) return Fail(/*slow=*/true);
  if (lean_) {
    const bool compressed = deflate_ && deflated != nullptr;
    Message body = compressed ? std::move(deflated) : std::move(message);
    std::string header = frameHeader(kOpText, body->size(), compressed);
    queue_.push_back(Out{std::move(body), std::move(header)});
  } else {
    queue_.push_back(Out{std::move(message), {}});
  }
  if (!writing_) DoWrite();
}

void WsSession::DoWrite() {
  writing_ = true;
  const uint64_t seq = ++write_seq_;
  write_timer_.expires_after(kWriteTimeout);
  write_timer_.async_wait([self = shared_from_this(), seq](beast::error_code ec) {
    if (!ec && self->writing_ && self->write_seq_ == seq) self->Fail(/*slow=*/true);
  });
  const Out& out = queue_.front();
  if (lean_) {
    const std::array<net::const_buffer, 2> frame = {net::buffer(out.header), net::buffer(*out.body)};
    net::async_write(ws_.next_layer(), frame, beast::bind_front_handler(&WsSession::OnWrite, shared_from_this()));
    return;
  }
  ws_.async_write(net::buffer(*out.body), beast::bind_front_handler(&WsSession::OnWrite, shared_from_this()));
}

void WsSession::OnWrite(beast::error_code ec, size_t) {
  writing_ = false;
  write_timer_.cancel();
  if (ec || closed_) {
    queue_.clear();
    return Fail();
  }
  queue_.erase(queue_.begin());
  if (!queue_.empty()) return DoWrite();
  if (close_after_write_) Fail();
}

void WsSession::Fail(bool slow) {
  if (closed_) return;
  closed_ = true;
  if (slow && clients_->metrics()) clients_->metrics()->ClientDroppedSlow();
  clients_->Remove(this);
  write_timer_.cancel();
  close_timer_.cancel();
  // Cancels the read and any write in progress; their buffers stay alive in
  // queue_ until the write's handler has run.
  beast::error_code ec;
  ws_.next_layer().close(ec);
}

}  // namespace corvane::server
