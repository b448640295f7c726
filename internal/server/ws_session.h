// One WebSocket client of the push, after the HTTP server has handed its
// connection over. Every step runs on the connection's strand. Outgoing
// messages wait in a queue of the session's own, so no client ever waits for
// another; a client that falls behind is dropped instead.
//
//   auto session = std::make_shared<WsSession>(std::move(socket), clients);
//   session->Run(std::move(request), cors_headers, [](WsSession& s) { s.Send(initial); });
//   ...
//   session->Send(message);  // from any thread, never waits
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/server/http.h"
#include "internal/server/ws_frames.h"
#include "internal/server/ws_handshake.h"

namespace corvane::server {

// Unsent messages a client may have before the next one drops it (the one
// being written counts).
inline constexpr size_t kMaxQueuedMessages = 4;
// A client whose write has not completed by then is dropped.
inline constexpr std::chrono::seconds kWriteTimeout{10};
// A larger message from a client closes its connection.
inline constexpr size_t kMaxClientMessage = 64 * 1024;
// How long a closing handshake may take before the connection is cut.
inline constexpr std::chrono::seconds kCloseTimeout{5};
// The subprotocol of the lean stream.
inline constexpr std::string_view kLeanProtocol = "corvane.lean.v1";

class ClientSet;

// A lean connection writes its frames itself (ws_frames.h): messages are
// compressed once for all clients, which the WebSocket layer cannot share.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  // One serialised message, shared by every client it goes to.
  using Message = std::shared_ptr<const std::string>;

  // `lean`: the client asked for the lean stream; the switch answer names
  // it, and a client that falls behind is given a fresh picture through
  // `resync` (called on the strand) instead of being dropped.
  WsSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<ClientSet> clients, const Upgrader& upgrader = {},
            bool lean = false, std::function<void(WsSession&)> resync = nullptr);
  ~WsSession();
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  // Answers the handshake. On success: registers, calls `opened` on the
  // strand, then reads and discards until the connection ends. A refusal
  // answer carries `error_headers` (the CORS layer's).
  // A lean connection agrees on permessage-deflate when `allow_deflate` and
  // the client offers it.
  void Run(boost::beast::http::request<boost::beast::http::string_body>&& request, Headers error_headers,
           std::function<void(WsSession&)> opened, bool allow_deflate = false);

  // Thread-safe; never waits. Queues `message` as one text message. On the
  // lean stream an `initial` message (a whole picture) replaces whatever is
  // still queued and ends a wait for one, and a client that agreed on
  // permessage-deflate gets `deflated` (deflateMessage of the same text).
  void Send(Message message, bool initial = false, Message deflated = nullptr);
  // Thread-safe. Cuts the connection.
  void Close();
  bool lean() const { return lean_; }
  // permessage-deflate was agreed (lean connections only); set before the
  // session joins the client set.
  bool deflate() const { return deflate_; }
  // Keeps `token` (the connection's place in its client address's count)
  // for the session's life. Before Run.
  void Hold(std::shared_ptr<void> token) { held_ = std::move(token); }

 private:
  void OnAccept(boost::beast::error_code ec);
  void DoRead();
  void OnRead(boost::beast::error_code ec, size_t n);
  void OnSend(Message message, bool initial, Message deflated);
  void DoWrite();
  // The lean connection's own reading and framing.
  void DoRawRead();
  void OnRawRead(boost::beast::error_code ec, size_t n);
  void QueueControl(uint8_t opcode, std::string payload);
  void OnWrite(boost::beast::error_code ec, size_t n);
  void OnControl(boost::beast::websocket::frame_type kind);
  // `slow`: the client fell behind (a full queue or a stalled write).
  void Fail(bool slow = false);

  boost::beast::websocket::stream<boost::asio::ip::tcp::socket, /*deflateSupported=*/false> ws_;
  std::shared_ptr<ClientSet> clients_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  std::function<void(WsSession&)> opened_;
  std::vector<char> read_buf_;  // client messages land here in pieces and are dropped
  // A message and, on a lean connection, its frame header.
  struct Out {
    Message body;
    std::string header;
    bool control = false;  // a pong or close, not counted against the limit
  };
  std::vector<Out> queue_;  // front: being written
  boost::asio::steady_timer write_timer_;
  boost::asio::steady_timer close_timer_;
  uint64_t write_seq_ = 0;  // tells a stale write time-out from the current one
  bool writing_ = false;
  bool closed_ = false;
  const bool lean_;
  std::function<void(WsSession&)> resync_;
  bool awaiting_picture_ = false;  // lean: updates are dropped until a picture comes
  bool deflate_ = false;
  std::optional<std::string> extension_;  // the agreed Sec-WebSocket-Extensions answer
  std::unique_ptr<FrameReader> reader_;   // lean: the client's frames
  bool close_after_write_ = false;        // lean: a close frame is queued; then cut
  std::shared_ptr<void> held_;
};

}  // namespace corvane::server
