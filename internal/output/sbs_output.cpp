// The listener and session set follow the Beast output's (beast_output.cpp)
// and share its sessions, so both outputs bound and drop clients alike.
#include "internal/output/sbs_output.h"

#include <mutex>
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
#include "internal/common/log.h"
#include "internal/output/beast_output_session.h"
#include "internal/output/sbs_lines.h"

namespace corvane::output {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

struct SbsOutput::Impl final : SessionHost {
  Impl(std::string host, int port, SbsOutputOptions opts) : host(std::move(host)), port(port) { options = opts; }

  void Unregister(BeastSession* session) override {
    std::lock_guard lock(mu);
    if (sessions.erase(session) > 0) clients.fetch_sub(1, std::memory_order_relaxed);
  }

  void DoAccept() {
    if (!common::fdreserve::Hold()) {
      // Never the last descriptor: the receivers' reserve comes first.
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](error_code wait_ec) {
        if (!wait_ec && acceptor.is_open()) DoAccept();
      });
      return;
    }
    acceptor.async_accept(net::make_strand(io),
                          [this](error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
  }

  void OnAccept(error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      common::log::Printf("sbs output: accept error: {}; retrying in 50ms", ec.message());
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](error_code wait_ec) {
        if (!wait_ec && acceptor.is_open()) DoAccept();
      });
      return;
    }
    error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    if (options.sendBuffer > 0) socket.set_option(net::socket_base::send_buffer_size(options.sendBuffer), opt_ec);
    auto session = std::make_shared<BeastSession>(std::move(socket), *this);
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      sessions.emplace(session.get(), session);
      clients.fetch_add(1, std::memory_order_relaxed);
    }
    accepted.fetch_add(1, std::memory_order_relaxed);
    session->Run();
    DoAccept();
  }

  // The endpoints to try: the host's addresses, or every interface.
  std::vector<tcp::endpoint> Endpoints(error_code& ec) {
    std::vector<tcp::endpoint> out;
    const auto p = static_cast<uint16_t>(port);
    if (options.loopbackOnly) return {tcp::endpoint(net::ip::address_v4::loopback(), p)};
    if (host.empty())
      return {tcp::endpoint(net::ip::address_v6::any(), p), tcp::endpoint(net::ip::address_v4::any(), p)};
    tcp::resolver resolver(io);
    for (const auto& r : resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec)) {
      out.push_back(r.endpoint());
    }
    return out;
  }

  const std::string host;
  const int port;
  std::atomic<uint64_t> clients{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> framesPublished{0};

  std::mutex mu;  // guards sessions and the state below; taken before a session's own lock
  std::unordered_map<BeastSession*, std::shared_ptr<BeastSession>> sessions;
  bool started = false;
  bool stopped = false;
  uint16_t boundPort = 0;

  net::io_context io{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};
  std::thread thread;
};

SbsOutput::SbsOutput(std::string host, int port, SbsOutputOptions options)
    : impl_(std::make_unique<Impl>(std::move(host), port, options)) {}

SbsOutput::~SbsOutput() { Stop(); }

common::Error SbsOutput::Start() {
  Impl& s = *impl_;
  const int port = s.port;
  if (port < 0 || port > 65535) return common::Error::New(fmt::format("sbs output: invalid port {}", port));
  const std::string where = fmt::format("{}:{}", s.host, port);
  auto fail = [&where](std::string_view op, const error_code& ec) {
    return common::Error::New(fmt::format("sbs output: listen tcp {}: {}: {}", where, op, ec.message()));
  };
  std::lock_guard lock(s.mu);
  if (s.stopped) return common::Error::New("sbs output: stopped", common::ErrorKind::kCanceled);
  if (s.started) return common::Error::New("sbs output: already started");
  error_code ec;
  const std::vector<tcp::endpoint> endpoints = s.Endpoints(ec);
  if (ec) return fail("resolve", ec);
  if (endpoints.empty()) return fail("resolve", net::error::host_not_found);
  const char* op = "socket";
  for (const tcp::endpoint& ep : endpoints) {
    ec.clear();
    op = "socket";
    s.acceptor.open(ep.protocol(), ec);
    if (ec) continue;
    error_code ignored;
    // Every interface: IPv6 and IPv4 on one socket where the system has IPv6.
    if (ep.protocol() == tcp::v6() && ep.address().is_unspecified())
      s.acceptor.set_option(net::ip::v6_only(false), ignored);
    s.acceptor.set_option(net::socket_base::reuse_address(true), ignored);
    op = "bind";
    s.acceptor.bind(ep, ec);
    if (!ec) {
      op = "listen";
      s.acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (!ec) break;
    s.acceptor.close(ignored);
  }
  if (ec) return fail(op, ec);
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
        common::log::Printf("sbs output: handler error: {}", e.what());
      }
    }
  });
  return {};
}

uint16_t SbsOutput::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->boundPort;
}

void SbsOutput::Stop() {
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
  s.work.reset();
  if (s.thread.joinable()) s.thread.join();
}

void SbsOutput::PublishRecords(std::span<const client::MergedFrame> frames) {
  Impl& s = *impl_;
  if (frames.empty()) return;
  s.framesPublished.fetch_add(frames.size(), std::memory_order_relaxed);
  if (s.clients.load(std::memory_order_relaxed) == 0) return;  // nobody to format for
  // Each processor thread formats its own runs.
  thread_local SbsClock clock;
  auto text = std::make_shared<std::string>();
  text->reserve(frames.size() * 100);
  const common::WallClock::time_point logged = common::WallClock::now();
  for (const client::MergedFrame& f : frames) {
    AppendSbsLine(*text, f.message->Data, *f.record, f.message->ReceivedAt.wall, logged, clock);
  }
  if (text->empty()) return;
  const BeastSession::Chunk chunk = std::move(text);
  std::lock_guard lock(s.mu);
  for (auto& [ptr, session] : s.sessions) session->Offer(chunk);
}

SbsOutputStats SbsOutput::Stats() const {
  const Impl& s = *impl_;
  constexpr auto relaxed = std::memory_order_relaxed;
  SbsOutputStats st;
  st.clients = s.clients.load(relaxed);
  st.accepted = s.accepted.load(relaxed);
  st.droppedSlow = s.droppedSlow.load(relaxed);
  st.framesPublished = s.framesPublished.load(relaxed);
  st.bytesSent = s.bytesSent.load(relaxed);
  return st;
}

}  // namespace corvane::output
