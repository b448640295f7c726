/*
 * Accepts clients on one listening socket and fans chunks out to them. Start opens the socket
 * through Listen, queues the first accept and launches the I/O thread; from then on DoAccept and
 * OnAccept call each other, with Pause in between when resources run short. OnAccept puts each
 * session into sessions_, Broadcast copies that set to offer chunks, and a session leaves it
 * through Unregister. mu_ guards the set and the start and stop flags, which Stop uses to shut
 * everything down in order.
 */
#include "internal/output/listener.h"

#include <cerrno>
#include <utility>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "internal/common/fd_reserve.h"
#include "internal/common/host_port.h"
#include "internal/common/log.h"

namespace corvane::output {

namespace net = boost::asio;
using boost::system::error_code;

OutputListener::OutputListener(std::string name, std::string host, int port, BeastOutputOptions options)
    : name_(std::move(name)), host_(std::move(host)), port_(port) {
  // The parameter hides the inherited member of the same name, hence this->.
  this->options = options;
}

OutputListener::~OutputListener() { Stop(); }

common::Error OutputListener::Start() {
  if (port_ < 0 || port_ > 65535) return common::Error::New(fmt::format("{}: invalid port {}", name_, port_));
  std::lock_guard lock(mu_);
  if (stopped_) return common::Error::New(name_ + ": stopped", common::ErrorKind::kCanceled);
  if (started_) return common::Error::New(name_ + ": already started");
  // On failure started_ stays false, so Stop finds no thread to join.
  if (common::Error err = Listen()) return err;
  error_code ec;
  // Port 0 lets the system choose, so the real port is read back from the socket.
  bound_port_ = acceptor_.local_endpoint(ec).port();
  started_ = true;
  work_.emplace(io_.get_executor());
  DoAccept();
  thread_ = std::thread([this] {
    for (;;) {
      try {
        // run returns once work_ is reset and nothing is pending. After a handler throws, it may
        // be called again without a restart, so one exception does not end the thread.
        io_.run();
        return;
      } catch (const std::exception& e) {
        common::log::Printf("{}: handler error: {}", name_, e.what());
      }
    }
  });
  return {};
}

// Where the web server listens too: the host's address, or every interface
// (IPv6 and IPv4 on one socket where the system has IPv6, IPv4 alone where not).
common::Error OutputListener::Listen() {
  const std::string label = common::JoinHostPort(options.loopbackOnly ? "127.0.0.1" : host_, port_);
  auto fail = [&](std::string_view op, const std::string& why) {
    return common::Error::New(fmt::format("{}: listen tcp {}: {}: {}", name_, label, op, why));
  };
  const auto port = static_cast<uint16_t>(port_);
  std::vector<tcp::endpoint> endpoints;
  if (options.loopbackOnly) {
    endpoints = {tcp::endpoint(net::ip::address_v4::loopback(), port)};
  } else {
    common::Result<std::string> numeric = common::ResolveListenHost(host_);
    if (!numeric) return fail("lookup", numeric.error().message());
    if (numeric->empty()) {
      endpoints = {tcp::endpoint(net::ip::address_v6::any(), port), tcp::endpoint(net::ip::address_v4::any(), port)};
    } else {
      error_code ec;
      const net::ip::address address = net::ip::make_address(*numeric, ec);
      if (ec) return fail("socket", ec.message());
      endpoints = {tcp::endpoint(address, port)};
    }
  }
  error_code ec;
  const char* op = "socket";
  // The first endpoint that listens wins. If none does, op and ec describe the last one tried:
  // with no IPv6 and the IPv4 port taken, the error says bind.
  for (const tcp::endpoint& ep : endpoints) {
    ec.clear();
    op = "socket";
    acceptor_.open(ep.protocol(), ec);
    if (ec) continue;
    error_code ignored;
    // Every interface takes IPv4 too; one address only itself.
    if (ep.protocol() == tcp::v6()) acceptor_.set_option(net::ip::v6_only(!ep.address().is_unspecified()), ignored);
    acceptor_.set_option(net::socket_base::reuse_address(true), ignored);
    op = "bind";
    acceptor_.bind(ep, ec);
    if (!ec) {
      op = "listen";
      acceptor_.listen(net::socket_base::max_listen_connections, ec);
    }
    if (!ec) return {};
    // The next round opens the acceptor again, which fails on one that is still open.
    acceptor_.close(ignored);
  }
  return fail(op, ec.message());
}

uint16_t OutputListener::port() const {
  std::lock_guard lock(mu_);
  return bound_port_;
}

void OutputListener::Stop() {
  std::unordered_map<BeastSession*, std::shared_ptr<BeastSession>> open;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (!started_) return;
    // Copied under the same lock that sets stopped_, so a new session is either in this copy or
    // turned away by OnAccept.
    open = sessions_;
  }
  // The I/O thread uses the acceptor and the timer without a lock, so they are closed there and
  // not here.
  net::post(io_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  });
  for (auto& [ptr, session] : open) session->Close();
  open.clear();
  // Closed sockets end every pending operation, so the context runs dry.
  work_.reset();
  // Joined without mu_, because Unregister needs it on the I/O thread while the sessions close.
  // For the same reason Stop must not be called from that thread.
  if (thread_.joinable()) thread_.join();
}

void OutputListener::Broadcast(const BeastSession::Chunk& chunk) {
  // Each publishing thread keeps its own list, so a batch costs no allocation.
  thread_local std::vector<std::shared_ptr<BeastSession>> targets;
  {
    std::lock_guard lock(mu_);
    // The copied pointers keep a session alive even if it unregisters before its Offer; the clear
    // below releases them but keeps the capacity.
    for (const auto& [ptr, session] : sessions_) targets.push_back(session);
  }
  for (const auto& session : targets) session->Offer(chunk);
  targets.clear();
}

BeastOutputStats OutputListener::Stats() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  BeastOutputStats st;
  // Each counter is read on its own, so the values need not belong to one instant.
  st.clients = clients_.load(relaxed);
  st.accepted = accepted_.load(relaxed);
  st.droppedSlow = droppedSlow.load(relaxed);
  st.droppedChatty = droppedChatty.load(relaxed);
  st.bytesSent = bytesSent.load(relaxed);
  return st;
}

void OutputListener::Unregister(BeastSession* session) {
  std::lock_guard lock(mu_);
  // This gives up only the set's reference; the handler that called Drop still holds the session.
  if (sessions_.erase(session) > 0) clients_.fetch_sub(1, std::memory_order_relaxed);
}

void OutputListener::DoAccept() {
  // Never the last descriptor: the receivers' reserve comes first.
  if (!common::fdreserve::Hold()) return Pause("no descriptor left for the receivers' reserve");
  // Each connection gets its own strand, which keeps its session's handlers from overlapping.
  acceptor_.async_accept(net::make_strand(io_),
                         [this](error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void OutputListener::OnAccept(error_code ec, tcp::socket socket) {
  // Once Stop has closed the acceptor no new accept is started, so the context can run out of
  // work.
  if (!acceptor_.is_open()) return;
  if (ec) {
    if (ec == net::error::no_descriptors || ec.value() == ENFILE || ec == net::error::no_buffer_space ||
        ec == net::error::no_memory) {
      return Pause(ec.message());
    }
    return DoAccept();  // a connection that went away before it was taken
  }
  // Only a connection that is taken ends a spell: three pauses and then a client give one line for
  // the pause and one that counts 3.
  if (pauses_ > 0) {
    common::log::Printf("{}: accepting again after {} paused attempts", name_, pauses_);
    pauses_ = 0;
  }
  error_code opt_ec;
  socket.set_option(tcp::no_delay(true), opt_ec);
  if (options.sendBuffer > 0) socket.set_option(net::socket_base::send_buffer_size(options.sendBuffer), opt_ec);
  // SessionHost is a private base, so the conversion has to happen here; make_shared could not do
  // it.
  SessionHost& host = *this;
  auto session = std::make_shared<BeastSession>(std::move(socket), host);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;  // Stop has already closed the others; this one closes with its socket
    // Entered and counted before Run, so that Unregister finds the session and clients_ never
    // falls before it has risen.
    sessions_.emplace(session.get(), session);
    clients_.fetch_add(1, std::memory_order_relaxed);
  }
  accepted_.fetch_add(1, std::memory_order_relaxed);
  session->Run();
  DoAccept();
}

// Out of descriptors and the like: a pause instead of spinning, and one log
// line per spell.
void OutputListener::Pause(const std::string& why) {
  if (pauses_++ == 0) common::log::Printf("{}: accept error: {}; pausing accepts", name_, why);
  retry_.expires_after(std::chrono::milliseconds(50));
  retry_.async_wait([this](error_code wait_ec) {
    // The timer's handler may already be queued with success when Stop cancels it, so the acceptor
    // is checked too.
    if (!wait_ec && acceptor_.is_open()) DoAccept();
  });
}

}  // namespace corvane::output
