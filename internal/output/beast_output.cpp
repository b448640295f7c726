#include "internal/output/beast_output.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "internal/common/fd_reserve.h"
#include "internal/common/host_port.h"
#include "internal/common/log.h"
#include "internal/output/beast_frames.h"
#include "internal/output/beast_output_session.h"

namespace corvane::output {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

struct BeastOutput::Impl final : SessionHost {
  Impl(int port, BeastOutputOptions opts) : port(port) { options = opts; }

  void Unregister(BeastSession* session) override {
    std::lock_guard lock(mu);
    if (sessions.erase(session) > 0) clients.fetch_sub(1, std::memory_order_relaxed);
  }

  void DoAccept() {
    // Never the last descriptor: the receivers' reserve comes first.
    if (!common::fdreserve::Hold()) return Pause("no descriptor left for the receivers' reserve");
    acceptor.async_accept(net::make_strand(io),
                          [this](error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
  }

  void OnAccept(error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (ec) {
      if (ec == net::error::no_descriptors || ec.value() == ENFILE || ec == net::error::no_buffer_space ||
          ec == net::error::no_memory) {
        return Pause(ec.message());
      }
      return DoAccept();  // a connection that went away before it was taken
    }
    if (pauses > 0) {
      common::log::Printf("beast output: accepting again after {} paused attempts", pauses);
      pauses = 0;
    }
    error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    if (options.sendBuffer > 0) socket.set_option(net::socket_base::send_buffer_size(options.sendBuffer), opt_ec);
    auto session = std::make_shared<BeastSession>(std::move(socket), *this);
    {
      std::lock_guard lock(mu);
      if (stopped) return;  // Stop has already closed the others; this one closes with its socket
      sessions.emplace(session.get(), session);
      clients.fetch_add(1, std::memory_order_relaxed);
    }
    accepted.fetch_add(1, std::memory_order_relaxed);
    session->Run();
    DoAccept();
  }

  // Out of descriptors and the like: a pause instead of spinning, and one
  // log line per spell.
  void Pause(const std::string& why) {
    if (pauses++ == 0) common::log::Printf("beast output: accept error: {}; pausing accepts", why);
    retry.expires_after(std::chrono::milliseconds(50));
    retry.async_wait([this](error_code wait_ec) {
      if (!wait_ec && acceptor.is_open()) DoAccept();
    });
  }

  const int port;
  uint64_t pauses = 0;  // accept attempts paused in a row; I/O thread only
  std::atomic<uint64_t> clients{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> framesPublished{0};

  std::mutex mu;  // guards sessions and the state below; taken before a session's own lock
  std::unordered_map<BeastSession*, std::shared_ptr<BeastSession>> sessions;
  bool started = false;
  bool stopped = false;
  uint16_t boundPort = 0;

  // Declared after what sessions reach, so that destroying the context
  // (which destroys pending handlers and their sessions) finds it alive.
  net::io_context io{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};
  std::thread thread;
};

BeastOutput::BeastOutput(int port, BeastOutputOptions options) : impl_(std::make_unique<Impl>(port, options)) {}

BeastOutput::~BeastOutput() { Stop(); }

common::Error BeastOutput::Start() {
  Impl& s = *impl_;
  const int port = s.port;
  if (port < 0 || port > 65535) return common::Error::New(fmt::format("beast output: invalid port {}", port));
  const std::string label = common::JoinHostPort(s.options.loopbackOnly ? "127.0.0.1" : s.options.host, port);
  auto fail = [&label](std::string_view op, const error_code& ec) {
    return common::Error::New(fmt::format("beast output: listen tcp {}: {}: {}", label, op, ec.message()));
  };
  common::Result<std::string> numeric = common::ResolveListenHost(s.options.host);
  if (!numeric) {
    return common::Error::New(fmt::format("beast output: listen tcp {}: lookup: {}", label, numeric.error().message()));
  }
  std::lock_guard lock(s.mu);
  if (s.stopped) return common::Error::New("beast output: stopped", common::ErrorKind::kCanceled);
  if (s.started) return common::Error::New("beast output: already started");
  error_code ec;
  tcp::endpoint ep;
  if (s.options.loopbackOnly) {
    ep = tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port));
    s.acceptor.open(ep.protocol(), ec);
  } else if (!numeric->empty()) {
    // Exactly the host asked for.
    ep = tcp::endpoint(net::ip::make_address(*numeric, ec), static_cast<uint16_t>(port));
    if (!ec) s.acceptor.open(ep.protocol(), ec);
    if (!ec && ep.protocol() == tcp::v6()) s.acceptor.set_option(net::ip::v6_only(true), ec);
  } else {
    // Every interface: IPv6 and IPv4 on one socket where the system has IPv6.
    ep = tcp::endpoint(net::ip::address_v6::any(), static_cast<uint16_t>(port));
    s.acceptor.open(ep.protocol(), ec);
    if (ec) {
      ep = tcp::endpoint(net::ip::address_v4::any(), static_cast<uint16_t>(port));
      ec.clear();
      s.acceptor.open(ep.protocol(), ec);
    }
  }
  if (ec) return fail("socket", ec);
  if (ep.protocol() == tcp::v6() && numeric->empty()) s.acceptor.set_option(net::ip::v6_only(false), ec);
  s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  ec.clear();
  const char* op = "bind";
  s.acceptor.bind(ep, ec);
  if (!ec) {
    op = "listen";
    s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    error_code ignored;
    s.acceptor.close(ignored);
    return fail(op, ec);
  }
  s.boundPort = s.acceptor.local_endpoint(ec).port();
  s.started = true;
  s.work.emplace(s.io.get_executor());
  s.DoAccept();
  s.thread = std::thread([&s] {
    for (;;) {
      try {
        s.io.run();
        return;
      } catch (const std::exception& e) {
        common::log::Printf("beast output: handler error: {}", e.what());
      }
    }
  });
  return {};
}

uint16_t BeastOutput::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->boundPort;
}

void BeastOutput::Stop() {
  Impl& s = *impl_;
  std::unordered_map<BeastSession*, std::shared_ptr<BeastSession>> open;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    if (!s.started) return;
    open = s.sessions;
  }
  net::post(s.io, [&s] {
    error_code ignored;
    s.acceptor.close(ignored);
    s.retry.cancel();
  });
  for (auto& [ptr, session] : open) session->Close();
  open.clear();
  // Closed sockets end every pending operation, so the context runs dry.
  s.work.reset();
  if (s.thread.joinable()) s.thread.join();
}

void BeastOutput::Publish(std::span<const beast::Message* const> frames) {
  Impl& s = *impl_;
  if (frames.empty()) return;
  s.framesPublished.fetch_add(frames.size(), std::memory_order_relaxed);
  if (s.clients.load(std::memory_order_relaxed) == 0) return;  // nobody to encode for
  auto bytes = std::make_shared<std::string>();
  AppendBeastFrames(*bytes, frames);
  const BeastSession::Chunk chunk = std::move(bytes);
  std::lock_guard lock(s.mu);
  for (auto& [ptr, session] : s.sessions) session->Offer(chunk);
}

BeastOutputStats BeastOutput::Stats() const {
  const Impl& s = *impl_;
  constexpr auto relaxed = std::memory_order_relaxed;
  BeastOutputStats st;
  st.clients = s.clients.load(relaxed);
  st.accepted = s.accepted.load(relaxed);
  st.droppedSlow = s.droppedSlow.load(relaxed);
  st.droppedChatty = s.droppedChatty.load(relaxed);
  st.framesPublished = s.framesPublished.load(relaxed);
  st.bytesSent = s.bytesSent.load(relaxed);
  return st;
}

}  // namespace corvane::output
