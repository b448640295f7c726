// The Beast side of WsTestClient: one io_context and one stream per client.
#include "tests/support/ws_test_client.h"

#include <deque>

// Sanitizer builds make GCC see uninitialised values in Beast's response
// parser that are not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#pragma GCC diagnostic pop

namespace corvane::server::testing {

struct WsTestClient::Impl {
  using Clock = std::chrono::steady_clock;

  Impl() {
    ws_.read_message_max(size_t{1} << 30);
    ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
      if (kind == boost::beast::websocket::frame_type::pong) ++pongs_;
    });
  }

  // Connects to 127.0.0.1:port and does the handshake with `host` as the
  // Host header (default "127.0.0.1:port") and the extra `headers`. A
  // receive buffer size > 0 is set before connecting.
  bool Connect(uint16_t port, const Headers& headers, std::string host, int receive_buffer) {
    namespace net = boost::asio;
    auto& sock = boost::beast::get_lowest_layer(ws_).socket();
    boost::beast::error_code ec;
    sock.open(net::ip::tcp::v4(), ec);
    if (receive_buffer > 0) sock.set_option(net::socket_base::receive_buffer_size(receive_buffer), ec);
    bool done = false;
    boost::beast::get_lowest_layer(ws_).async_connect(
        net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), [&](boost::beast::error_code e) {
          ec_ = e;
          done = true;
        });
    if (!RunUntil([&] { return done; }, Clock::now() + kWait) || ec_) return false;
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(
        boost::beast::websocket::stream_base::decorator([headers](boost::beast::websocket::request_type& req) {
          for (const auto& [name, value] : headers) req.set(name, value);
        }));
    done = false;
    ws_.async_handshake(response_, host, "/ws", [&](boost::beast::error_code e) {
      ec_ = e;
      done = true;
    });
    if (!RunUntil([&] { return done; }, Clock::now() + kWait)) return false;
    return !ec_;
  }

  // Offer permessage-deflate in the next Connect, as browsers do.
  void OfferDeflate() {
    boost::beast::websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    ws_.set_option(pmd);
  }

  // The HTTP answer to the handshake (101 on success, the refusal otherwise).
  const boost::beast::websocket::response_type& response() const { return response_; }
  boost::beast::error_code error() const { return ec_; }
  boost::beast::websocket::close_reason close_reason() const { return ws_.reason(); }
  bool ended() const { return ended_; }
  bool last_was_text() const { return last_text_; }

  // The next message; nothing after `limit`, or once the connection ended.
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (messages_.empty() && !ended_) {
      StartRead();
      if (!RunUntil([&] { return !messages_.empty() || ended_; }, deadline)) break;
    }
    if (messages_.empty()) return std::nullopt;
    std::string m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }

  bool Write(std::string_view text) {
    bool done = false;
    boost::beast::error_code ec;
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(text.data(), text.size()), [&](boost::beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    return RunUntil([&] { return done; }, Clock::now() + kWait) && !ec;
  }

  // Sends a ping and waits for its pong; messages arriving meanwhile are
  // kept for Next.
  bool Ping() {
    const int before = pongs_;
    bool sent = false;
    boost::beast::error_code ec;
    ws_.async_ping({}, [&](boost::beast::error_code e) {
      ec = e;
      sent = true;
    });
    const auto deadline = Clock::now() + kWait;
    if (!RunUntil([&] { return sent; }, deadline) || ec) return false;
    while (pongs_ == before && !ended_) {
      StartRead();
      // Until the pong or the end of the read under way (a message that came
      // first is kept), so that a kept message does not end the wait early.
      if (!RunUntil([&] { return pongs_ != before || ended_ || !reading_; }, deadline)) return false;
    }
    return pongs_ != before;
  }

  // The closing handshake; true when the server answered it.
  bool Close() {
    bool done = false;
    boost::beast::error_code ec;
    ws_.async_close(boost::beast::websocket::close_code::normal, [&](boost::beast::error_code e) {
      ec = e;
      done = true;
    });
    const bool ok = RunUntil([&] { return done && !reading_; }, Clock::now() + kWait);
    return ok && !ec;
  }

  // Reads and drops messages until the connection ends; true when it ended
  // within `limit`. `count` gets the number of messages dropped.
  bool WaitEnd(std::chrono::milliseconds limit, size_t* count) {
    const auto deadline = Clock::now() + limit;
    size_t n = 0;
    while (!ended_) {
      while (!messages_.empty()) {
        messages_.pop_front();
        ++n;
      }
      StartRead();
      if (!RunUntil([&] { return !messages_.empty() || ended_; }, deadline)) break;
    }
    n += messages_.size();
    messages_.clear();
    if (count) *count = n;
    return ended_;
  }

  // Ends the TCP connection at once with a reset: no closing handshake.
  void Abort() {
    auto& sock = boost::beast::get_lowest_layer(ws_).socket();
    boost::beast::error_code ec;
    sock.set_option(boost::asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
    RunUntil([&] { return !reading_; }, Clock::now() + kWait);
  }

  void StartRead() {
    if (reading_ || ended_) return;
    reading_ = true;
    ws_.async_read(buffer_, [this](boost::beast::error_code e, size_t) {
      reading_ = false;
      if (e) {
        ec_ = e;
        ended_ = true;
        return;
      }
      last_text_ = ws_.got_text();
      messages_.push_back(boost::beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
    });
  }

  template <typename Done>
  bool RunUntil(Done done, Clock::time_point deadline) {
    while (!done()) {
      if (ioc_.stopped()) ioc_.restart();
      if (ioc_.run_one_until(deadline) == 0) {
        if (done()) return true;
        if (Clock::now() >= deadline || ioc_.stopped()) return false;
      }
    }
    return true;
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{ioc_};
  boost::beast::websocket::response_type response_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> messages_;
  boost::beast::error_code ec_;
  int pongs_ = 0;
  bool reading_ = false;
  bool ended_ = false;
  bool last_text_ = false;
};

WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {}
WsTestClient::~WsTestClient() = default;

bool WsTestClient::Connect(uint16_t port, const Headers& headers, std::string host, int receive_buffer) {
  return impl_->Connect(port, headers, std::move(host), receive_buffer);
}
void WsTestClient::OfferDeflate() { impl_->OfferDeflate(); }
const boost::beast::websocket::response_type& WsTestClient::response() const { return impl_->response(); }
boost::beast::error_code WsTestClient::error() const { return impl_->error(); }
boost::beast::websocket::close_reason WsTestClient::close_reason() const { return impl_->close_reason(); }
bool WsTestClient::ended() const { return impl_->ended(); }
bool WsTestClient::last_was_text() const { return impl_->last_was_text(); }
std::optional<std::string> WsTestClient::Next(std::chrono::milliseconds limit) { return impl_->Next(limit); }
bool WsTestClient::Write(std::string_view text) { return impl_->Write(text); }
bool WsTestClient::Ping() { return impl_->Ping(); }
bool WsTestClient::Close() { return impl_->Close(); }
bool WsTestClient::WaitEnd(std::chrono::milliseconds limit, size_t* count) { return impl_->WaitEnd(limit, count); }
void WsTestClient::Abort() { impl_->Abort(); }

}  // namespace corvane::server::testing
