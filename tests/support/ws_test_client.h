// WsTestClient: a WebSocket client for tests, on 127.0.0.1 only. Every wait
// has a bound; the client runs its own io_context only while a call waits,
// so a client nobody calls reads nothing (its kernel buffers fill up). The
// Beast stream lives in ws_test_client.cpp, compiled once for every test.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace corvane::server::testing {

class WsTestClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  static constexpr std::chrono::milliseconds kWait{20000};

  WsTestClient();
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Connects to 127.0.0.1:port and does the handshake with `host` as the
  // Host header (default "127.0.0.1:port") and the extra `headers`. A
  // receive buffer size > 0 is set before connecting.
  bool Connect(uint16_t port, const Headers& headers = {}, std::string host = {}, int receive_buffer = 0);
  // Offer permessage-deflate in the next Connect, as browsers do.
  void OfferDeflate();

  // The HTTP answer to the handshake (101 on success, the refusal otherwise).
  const boost::beast::websocket::response_type& response() const;
  boost::beast::error_code error() const;
  boost::beast::websocket::close_reason close_reason() const;
  bool ended() const;
  bool last_was_text() const;

  // The next message; nothing after `limit`, or once the connection ended.
  std::optional<std::string> Next(std::chrono::milliseconds limit = kWait);
  bool Write(std::string_view text);
  // Sends a ping and waits for its pong; messages arriving meanwhile are
  // kept for Next.
  bool Ping();
  // The closing handshake; true when the server answered it.
  bool Close();
  // Reads and drops messages until the connection ends; true when it ended
  // within `limit`. `count` gets the number of messages dropped.
  bool WaitEnd(std::chrono::milliseconds limit = kWait, size_t* count = nullptr);
  // Ends the TCP connection at once with a reset: no closing handshake.
  void Abort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::server::testing
