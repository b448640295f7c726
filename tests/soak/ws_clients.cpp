// WebSocket clients of the soak run, on Boost.Beast: each a session on its
// own strand of a small thread pool. Messages are read in pieces into a
// fixed buffer (the pushes carry every aircraft with its histories and run to
// tens of megabytes); only their head is kept, for the type and timestamp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <random>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/soak/soak.h"

namespace corvane::soak {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

const char* RoleName(WsRole role) {
  switch (role) {
    case WsRole::kHealthy: return "healthy";
    case WsRole::kJunk: return "junk-sender";
    case WsRole::kStaller: return "staller";
    case WsRole::kReconnector: return "reconnector";
    case WsRole::kGarbage: return "protocol-breaker";
  }
  return "?";
}

// Sends a bare upgrade request and returns the HTTP status of the reply, or 0 if the connection
// fails or nothing arrives within 5 s.
int ProbeWebSocket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // Zeroed and read one byte short, so sscanf always finds a terminator.
    char buf[256] = {};
    if (::recv(fd, buf, sizeof buf - 1, 0) > 0) std::sscanf(buf, "HTTP/1.1 %d", &status);
  }
  ::close(fd);
  return status;
}

namespace {

// Start leads through Connect, OnConnect and OnHandshake into a loop of DoRead and OnRead, and
// failures return to Connect by way of Retry. The stream and the timer both run on strand_, so
// handlers of one session never overlap and its members need no lock. Each pending handler holds a
// shared_ptr, which keeps the session alive until the last one has run.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(net::io_context& ioc, int port, WsStats* stats, SteadyClock::time_point t0)
      : strand_(net::make_strand(ioc)),
        timer_(strand_),
        port_(port),
        stats_(stats),
        t0_(t0),
        rng_(static_cast<uint64_t>(stats->id) * 7919 + 1),
        buf_(512 * 1024) {}

  void Start() {
    net::dispatch(strand_, [self = shared_from_this()] { self->Connect(); });
  }

  void Stop() {
    // Called from a thread outside the pool, so the work is handed to the strand instead of
    // touching the members directly.
    net::dispatch(strand_, [self = shared_from_this()] {
      // Set before the socket is closed: the handlers that then end with an error return at once,
      // without counting a disconnect or reconnecting.
      self->stopping_ = true;
      self->timer_.cancel();
      if (self->ws_) {
        beast::error_code ec;
        beast::get_lowest_layer(*self->ws_).socket().close(ec);
      }
    });
  }

 private:
  using Stream = websocket::stream<beast::tcp_stream>;

  double Now() const { return SecondsSince(t0_); }

  void Connect() {
    if (stopping_) return;
    // A websocket stream cannot be opened again after it has closed, so each attempt builds a new
    // one and resets the state that belonged to the old one.
    ws_.emplace(strand_);
    first_ = true;
    head_.clear();
    msg_size_ = 0;
    writing_ = false;
    asked_to_close_ = false;
    beast::get_lowest_layer(*ws_).expires_after(std::chrono::seconds(10));
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_));
    beast::get_lowest_layer(*ws_).async_connect(
        ep, [self = shared_from_this()](beast::error_code ec) { self->OnConnect(ec); });
  }

  void Retry(std::chrono::milliseconds after) {
    if (stopping_) return;
    // Setting a new expiry cancels any wait still pending on this timer, such as a reconnector's
    // planned Drop when the server closed first. The cancelled handler sees an error and does
    // nothing.
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Connect();
    });
  }

  void OnConnect(beast::error_code ec) {
    if (stopping_) return;
    if (ec) {
      ++stats_->handshake_failures;
      stats_->last_error = "connect: " + ec.message();
      return Retry(std::chrono::seconds(1));
    }
    // Ends the 10 s limit on connecting, which would otherwise stay armed; from here the websocket
    // layer's own timeouts apply.
    beast::get_lowest_layer(*ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    // Without an idle limit or pings, this side never ends a stalled connection by itself, so a
    // close seen on one comes from the server.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_->set_option(t);
    // Zero lifts Beast's limit on message size, which pushes of tens of megabytes could exceed.
    ws_->read_message_max(0);
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    // Half of the clients come with an Origin, as browsers do.
    if (stats_->id % 2 == 0) {
      ws_->set_option(websocket::stream_base::decorator(
          [host](websocket::request_type& req) { req.set(beast::http::field::origin, "http://" + host); }));
    }
    ws_->async_handshake(host, "/ws", [self = shared_from_this()](beast::error_code ec) { self->OnHandshake(ec); });
  }

  void OnHandshake(beast::error_code ec) {
    if (stopping_) return;
    if (ec) {
      ++stats_->handshake_failures;
      stats_->last_error = "handshake: " + ec.message();
      return Retry(std::chrono::seconds(1));
    }
    ++stats_->connects;
    switch (stats_->role) {
      case WsRole::kStaller:
        // Reads nothing; every other one starts reading again after a minute.
        if (stats_->id % 2 == 1) {
          timer_.expires_after(std::chrono::seconds(60));
          timer_.async_wait([self = shared_from_this()](beast::error_code e) {
            if (!e && !self->stopping_) self->DoRead();
          });
        }
        // With no read pending, a staller does not notice a closed connection; those with an even
        // id never do.
        return;
      case WsRole::kGarbage: {
        // An unmasked frame and then noise: the server must close.
        static const std::string garbage = std::string("\x81\x05hello", 7) + std::string(64, '\xff');
        // Goes straight to the TCP socket, as the websocket stream would frame and mask the bytes
        // correctly.
        net::async_write(beast::get_lowest_layer(*ws_).socket(), net::buffer(garbage),
                         [self = shared_from_this()](beast::error_code, size_t) {});
        return DoRead();
      }
      case WsRole::kReconnector: {
        // Between 3 s and just under 15 s, so the reconnectors do not all leave together.
        const auto after = std::chrono::milliseconds(3000 + rng_() % 12000);
        timer_.expires_after(after);
        timer_.async_wait([self = shared_from_this()](beast::error_code e) {
          if (!e) self->Drop();
        });
        return DoRead();
      }
      default: return DoRead();
    }
  }

  void DoRead() {
    ws_->async_read_some(net::buffer(buf_),
                         [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(beast::error_code ec, size_t n) {
    if (stopping_) return;
    if (ec) {
      // Only Drop sets this flag, so any other read error counts as closed by the server.
      if (!asked_to_close_) {
        ++stats_->closed_by_server;
        stats_->last_error = "read: " + ec.message();
      }
      if (asked_to_close_ && stats_->role == WsRole::kReconnector) return;  // Drop reconnects
      return Retry(stats_->role == WsRole::kGarbage ? std::chrono::seconds(2) : std::chrono::milliseconds(500));
    }
    stats_->bytes += n;
    msg_size_ += n;
    // Fills up to 96 characters over several pieces: with 60 held, at most 36 more are taken.
    if (head_.size() < 96) head_.append(buf_.data(), std::min(n, 96 - head_.size()));
    // A message may span many reads; it is judged once, after its last piece.
    if (ws_->is_message_done()) OnMessage();
    DoRead();
  }

  void OnMessage() {
    // {"type":"aircraft_update","timestamp":1714566896,"data":...
    std::string type;
    int64_t ts = -1;
    // The offsets 8 and 12 below are the lengths of the two search keys. For the line above, type
    // becomes aircraft_update and ts 1714566896.
    const size_t t = head_.find("\"type\":\"");
    if (t != std::string::npos) {
      const size_t e = head_.find('"', t + 8);
      if (e != std::string::npos) type = head_.substr(t + 8, e - t - 8);
    }
    const size_t s = head_.find("\"timestamp\":");
    if (s != std::string::npos) ts = std::strtoll(head_.c_str() + s + 12, nullptr, 10);
    // A message of any type without a timestamp counts as malformed, initial_data included.
    if (type.empty() || ts < 0) {
      ++stats_->malformed;
    } else if (type == "initial_data") {
      ++stats_->initial_messages;
      if (first_) ++stats_->initial_first;
    } else if (type == "aircraft_update") {
      stats_->updates.push_back({ts, msg_size_, Now()});
    } else {
      ++stats_->malformed;
    }
    first_ = false;
    head_.clear();
    msg_size_ = 0;
    // Junk follows each message received, so its pace is set by the server's pushes.
    if (stats_->role == WsRole::kJunk) SendJunk();
  }

  void SendJunk() {
    // Beast allows only one write at a time on a stream, so junk is skipped while the last piece
    // is still going out.
    if (writing_) return;
    writing_ = true;
    auto done = [self = shared_from_this()](beast::error_code) { self->writing_ = false; };
    switch (junk_++ % 4) {
      case 0: {
        // Kept in a member because the buffer must stay valid until the write completes. The
        // characters run from space to tilde, which makes the text valid UTF-8.
        junk_text_.assign(1 + rng_() % 300, ' ');
        for (char& c : junk_text_) c = static_cast<char>(' ' + rng_() % 95);
        ws_->text(true);
        ws_->async_write(net::buffer(junk_text_), [done](beast::error_code ec, size_t) { done(ec); });
        break;
      }
      case 1: {
        junk_text_.assign(1 + rng_() % 4096, '\0');
        for (char& c : junk_text_) c = static_cast<char>(rng_());
        // Random bytes are rarely valid UTF-8, which text frames require, so they go out as
        // binary.
        ws_->binary(true);
        ws_->async_write(net::buffer(junk_text_), [done](beast::error_code ec, size_t) { done(ec); });
        break;
      }
      case 2: ws_->async_ping({}, done); break;
      default:
        junk_text_ = R"({"type":"subscribe","icao":"4CA2D6"})";
        ws_->text(true);
        ws_->async_write(net::buffer(junk_text_), [done](beast::error_code ec, size_t) { done(ec); });
        break;
    }
  }

  // Reconnectors: a clean close or a reset, then back after half a second.
  void Drop() {
    if (stopping_ || !ws_) return;
    // Set before closing, so the read that fails as a result is not blamed on the server.
    asked_to_close_ = true;
    // The first drop is a clean close, the second a reset, and so on in turn.
    if (drops_++ % 2 == 0 && !writing_) {
      ws_->async_close(websocket::close_code::normal,
                       [self = shared_from_this()](beast::error_code) { self->Retry(std::chrono::milliseconds(500)); });
      return;
    }
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    beast::error_code ec;
    sock.set_option(net::socket_base::linger(true, 0), ec);  // RST instead of FIN
    sock.close(ec);
    Retry(std::chrono::milliseconds(500));
  }

  // Declared before timer_, whose initializer uses it.
  net::strand<net::io_context::executor_type> strand_;
  net::steady_timer timer_;
  const int port_;
  // Owned by WsFleet, which must outlive the session.
  WsStats* stats_;
  const SteadyClock::time_point t0_;
  std::mt19937_64 rng_;
  std::vector<char> buf_;
  std::optional<Stream> ws_;
  std::string head_;
  std::string junk_text_;
  size_t msg_size_ = 0;
  unsigned junk_ = 0;
  unsigned drops_ = 0;
  bool first_ = true;
  bool writing_ = false;
  bool asked_to_close_ = false;
  bool stopping_ = false;
};

}  // namespace

struct WsFleet::Impl {
  // Declared first and so destroyed last, after the sessions whose sockets and timers depend on
  // it.
  net::io_context ioc;
  // Keeps run() from returning while no handler is pending.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::thread> threads;
};

WsFleet::WsFleet(int port, Mix mix, SteadyClock::time_point t0) : impl_(std::make_unique<Impl>()) {
  const std::pair<WsRole, int> counts[] = {{WsRole::kHealthy, mix.healthy},
                                           {WsRole::kJunk, mix.junk},
                                           {WsRole::kStaller, mix.stallers},
                                           {WsRole::kReconnector, mix.reconnectors},
                                           {WsRole::kGarbage, mix.garbage}};
  for (const auto& [role, n] : counts) {
    for (int i = 0; i < n; ++i) {
      auto st = std::make_unique<WsStats>();
      st->role = role;
      // Ids run on across the roles: with 30 healthy and 10 junk clients, the stallers start at
      // 40. Odd and even ids therefore occur within each role, which the Origin and staller
      // choices rely on.
      st->id = static_cast<int>(stats_.size());
      impl_->sessions.push_back(std::make_shared<Session>(impl_->ioc, port, st.get(), t0));
      // Moving the unique_ptr leaves the object in place, so the session's pointer to it stays
      // valid.
      stats_.push_back(std::move(st));
    }
  }
}

WsFleet::~WsFleet() { Stop(); }

void WsFleet::Start(int threads) {
  impl_->work.emplace(net::make_work_guard(impl_->ioc));
  // Nothing runs yet: the handlers queue up until the threads below call run().
  for (auto& s : impl_->sessions) s->Start();
  for (int i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void WsFleet::Stop() {
  // Makes a second call, or one on a fleet that was never started, do nothing; the destructor
  // relies on this.
  if (impl_->threads.empty()) return;
  for (auto& s : impl_->sessions) s->Stop();
  impl_->work.reset();
  // Sessions end their reads once their sockets are closed; anything left
  // after a few seconds is cut off.
  std::thread watchdog([this] {
    // 100 waits of 50 ms give the sessions 5 s; the loop ends early once run() has used up its
    // work.
    for (int i = 0; i < 100 && !impl_->ioc.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    impl_->ioc.stop();
  });
  for (std::thread& t : impl_->threads) t.join();
  watchdog.join();
  impl_->threads.clear();
}

}  // namespace corvane::soak
