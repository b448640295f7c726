/*
 * Accepts TCP connections on one strand, hands each admitted socket to an HttpSession and lets a
 * pool of threads drive the io_context they share. Listen binds the socket and publishes the
 * listener; Serve then starts accepting, fills the pool and blocks until Shutdown or the
 * destructor sets closed. The pool outlives Serve's return, so that requests in progress can
 * finish, and ends in the destructor. Impl::mu guards the listening state, SessionHost's mu the
 * session table and shutdown flags; Shutdown takes them one after the other, not together.
 */
#include "internal/server/http_server.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <fmt/format.h>

#include "internal/common/fd_reserve.h"
#include "internal/common/host_port.h"
#include "internal/common/log.h"
#include "internal/server/http_session.h"

namespace corvane::server {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Connections open per client address. A connection's admission is a token
// that gives its place back when the last holder lets it go.
class ClientCounts : public std::enable_shared_from_this<ClientCounts> {
 public:
  explicit ClientCounts(int max) : max_(max) {}

  // A token for one more connection from `addr`, or nothing when it holds
  // the most it may.
  std::shared_ptr<void> Admit(const net::ip::address& addr) {
    std::lock_guard lock(mu_);
    // Creates a zero count for a new address; with a max_ of 0 or less it is refused at once, and
    // the entry is erased again so that it does not linger.
    int& n = counts_[addr];
    if (n >= max_) {
      if (n == 0) counts_.erase(addr);
      return nullptr;
    }
    ++n;
    // The pointer only has to be non-null; nothing is freed through it. The deleter calls Leave
    // and holds self, so the counts live as long as the last token, even when the listener has
    // gone.
    return std::shared_ptr<void>(static_cast<void*>(this),
                                 [self = shared_from_this(), addr](void*) { self->Leave(addr); });
  }

 private:
  void Leave(const net::ip::address& addr) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(addr);
    // Erased at zero, so the map keeps only addresses with open connections and does not grow with
    // every client ever seen.
    if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
  }

  const int max_;
  std::mutex mu_;
  std::map<net::ip::address, int> counts_;
};

// Errors of accept that mean the process or the system is out of
// descriptors or memory: waiting is the only cure.
bool OutOfResources(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec.value() == ENFILE;
}

constexpr std::chrono::milliseconds kFirstBackOff{10};
constexpr std::chrono::milliseconds kLongestBackOff{1000};

// Accepts connections and starts a session on a strand of its own for each.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // The acceptor and the retry timer share one strand, so DoAccept, OnAccept and the timer's
  // handler do not overlap, and backoff_ and failures_ need no lock. Run and Close may come from
  // other threads and therefore post to that strand.
  Listener(net::io_context& ioc, std::shared_ptr<SessionHost> host, int maxPerClient)
      : ioc_(ioc),
        acceptor_(net::make_strand(ioc)),
        retry_(acceptor_.get_executor()),
        host_(std::move(host)),
        clients_(std::make_shared<ClientCounts>(maxPerClient)) {}

  tcp::acceptor& acceptor() { return acceptor_; }

  void Run() {
    net::post(acceptor_.get_executor(), beast::bind_front_handler(&Listener::DoAccept, shared_from_this()));
  }

  void Close() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      // A pending accept completes with an error, and OnAccept ends the chain on seeing the
      // acceptor closed. Cancelling the timer ends a pause likewise; if its handler was already
      // queued without an error, the is_open check in DoAccept stops it.
      self->acceptor_.close(ec);
      self->retry_.cancel();
    });
  }

 private:
  void DoAccept() {
    if (!acceptor_.is_open()) return;
    // The receivers' reserve comes first: without it, accepting would take
    // the last descriptor.
    if (!common::fdreserve::Hold()) return BackOff("no descriptor left for the receivers' reserve");
    // The fresh strand becomes the new socket's executor, so connections run in parallel while the
    // handlers of one stay in order. One accept is outstanding at a time, as the next starts from
    // OnAccept or the timer.
    acceptor_.async_accept(net::make_strand(ioc_), beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  }

  // Pauses accepting, longer after each failure in a row; one log line per
  // spell, not one per attempt.
  void BackOff(const std::string& why) {
    // Successive pauses are 10, 20, 40, 80, 160, 320 and 640 ms, then 1000 ms each, since 1280 is
    // capped.
    backoff_ = backoff_.count() == 0 ? kFirstBackOff : std::min(backoff_ * 2, kLongestBackOff);
    if (failures_++ == 0)
      common::log::Printf("http: Accept error: {}; pausing accepts up to {}ms", why, kLongestBackOff.count());
    retry_.expires_after(backoff_);
    retry_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
      if (!wait_ec) self->DoAccept();
    });
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      if (OutOfResources(ec)) return BackOff(ec.message());
      // A connection that went away before it was taken, and the like.
      return DoAccept();
    }
    if (failures_ > 0) {
      common::log::Printf("http: accepting again after {} paused attempts", failures_);
      failures_ = 0;
    }
    // Reset only by a successful accept: an error of the other kind neither lengthens the spell
    // nor ends it.
    backoff_ = {};
    beast::error_code peer_ec;
    // Fails when the peer has already gone; the socket is then closed below just like one over the
    // limit, without taking a place.
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    std::shared_ptr<void> admission = peer_ec ? nullptr : clients_->Admit(peer.address());
    if (!admission) {
      // One address may not hold every descriptor: closed at once.
      beast::error_code close_ec;
      socket.close(close_ec);
      return DoAccept();
    }
    beast::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    std::make_shared<HttpSession>(std::move(socket), host_, std::move(admission))->Run();
    DoAccept();
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::shared_ptr<SessionHost> host_;
  std::shared_ptr<ClientCounts> clients_;
  std::chrono::milliseconds backoff_{0};
  uint64_t failures_ = 0;  // attempts paused in a row
};

}  // namespace

common::Error ServerClosedError() { return common::Error::New("http: Server closed", common::ErrorKind::kCanceled); }

struct HttpServer::Impl {
  Impl(int port, Handler handler, UpgradeHandler upgrade, int threads, std::chrono::milliseconds silence)
      : port(port), threads(threads), host(std::make_shared<SessionHost>()), ioc(threads) {
    host->handler = std::move(handler);
    host->upgrade = std::move(upgrade);
    host->silence = silence;
  }

  const int port;
  const int threads;
  std::shared_ptr<SessionHost> host;
  std::string listenHost;
  int maxPerClient = kMaxConnectionsPerClient;

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool listening = false;
  uint16_t bound_port = 0;

  // Declared after what sessions reach, so that destroying the context
  // (which destroys pending handlers and their sessions) finds it alive.
  net::io_context ioc;
  // Keeps run() from returning while no handler is pending, which would end the pool's threads
  // early.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  // Declared after ioc and so destroyed before it: the acceptor and timer inside need a live
  // context.
  std::shared_ptr<Listener> listener;
  std::vector<std::thread> pool;
};

HttpServer::HttpServer(int port, Handler handler, UpgradeHandler upgrade, int threads,
                       std::chrono::milliseconds silence)
    : impl_(std::make_unique<Impl>(port, std::move(handler), std::move(upgrade), threads, silence)) {}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->cv.notify_all();
  impl_->work.reset();
  // The order matters: stop makes run() return with handlers still queued, the joins ensure that
  // no handler is running, and only then is the listener released. The destructor must not run on
  // a pool thread, which would join itself, and a Serve call on another thread has to have
  // returned, as it uses impl_ too.
  impl_->ioc.stop();
  for (auto& t : impl_->pool) t.join();
  impl_->listener.reset();
}

void HttpServer::SetHost(std::string host) { impl_->listenHost = std::move(host); }

// At least 1, since a limit of 0 would refuse every connection. Listen copies the value into the
// listener, so a later change has no effect on it.
void HttpServer::SetMaxConnectionsPerClient(int max) { impl_->maxPerClient = std::max(1, max); }

void HttpServer::SetRequestDeadline(std::chrono::milliseconds deadline) { impl_->host->requestDeadline = deadline; }

common::Error HttpServer::Listen() {
  const int port = impl_->port;
  const std::string label = common::JoinHostPort(impl_->listenHost, port);
  // Checked before the casts to uint16_t below: 65536 would wrap to 0, which asks the system for
  // any free port.
  if (port < 0 || port > 65535) return common::Error::New(fmt::format("listen tcp: address {}: invalid port", port));
  auto fail = [&label](std::string_view op, const std::string& why) {
    return common::Error::New(fmt::format("listen tcp {}: {}: {}", label, op, why));
  };
  // The lookup runs before mu is taken, so port() and Shutdown do not wait for it.
  common::Result<std::string> numeric = common::ResolveListenHost(impl_->listenHost);
  if (!numeric) return fail("lookup", numeric.error().message());
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return ServerClosedError();
  // Stays local until every step has succeeded: on a failure its socket closes on return and the
  // server's state is as before.
  auto listener = std::make_shared<Listener>(impl_->ioc, impl_->host, impl_->maxPerClient);
  tcp::acceptor& acc = listener->acceptor();
  beast::error_code ec;
  tcp::endpoint ep;
  if (numeric->empty()) {
    // Every interface: IPv6 and IPv4 on one socket where the system has IPv6.
    ep = tcp::endpoint(net::ip::address_v6::any(), static_cast<uint16_t>(port));
    acc.open(ep.protocol(), ec);
    if (ec) {
      ep = tcp::endpoint(net::ip::address_v4::any(), static_cast<uint16_t>(port));
      ec.clear();
      acc.open(ep.protocol(), ec);
    }
    if (!ec && ep.protocol() == tcp::v6()) acc.set_option(net::ip::v6_only(false), ec);
  } else {
    // Exactly the host asked for, nothing else.
    ep = tcp::endpoint(net::ip::make_address(*numeric, ec), static_cast<uint16_t>(port));
    if (ec) return fail("address", ec.message());
    acc.open(ep.protocol(), ec);
    if (!ec && ep.protocol() == tcp::v6()) acc.set_option(net::ip::v6_only(true), ec);
  }
  if (ec) return fail("socket", ec.message());
  // Has to precede bind to count. Its own error is dropped, because bind decides whether the
  // address can be used.
  acc.set_option(net::socket_base::reuse_address(true), ec);
  ec.clear();
  acc.bind(ep, ec);
  if (ec) return fail("bind", ec.message());
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec.message());
  // Read back from the socket because port 0 lets the system choose.
  impl_->bound_port = acc.local_endpoint(ec).port();
  impl_->listener = std::move(listener);
  impl_->listening = true;
  return {};
}

uint16_t HttpServer::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_port;
}

common::Error HttpServer::Serve() {
  {
    std::unique_lock lock(impl_->mu);
    if (!impl_->listening) return common::Error::New("http: Serve called before Listen");
    if (impl_->closed) return ServerClosedError();
    // Only queued here; accepting begins once a pool thread enters run(). Serve is meant to be
    // called once, as each call would start another accept chain and add threads.
    impl_->listener->Run();
    for (int i = 0; i < impl_->threads; ++i) {
      impl_->pool.emplace_back([impl = impl_.get()] {
        while (true) {
          try {
            // An exception from a handler leaves run(), which may be entered again without a
            // restart, so this thread goes on serving other connections. A normal return comes
            // once the destructor has stopped the context.
            impl->ioc.run();
            return;
          } catch (const std::exception& e) {
            common::log::Printf("http: handler error: {}", e.what());
          }
        }
      });
    }
    // Waiting releases mu, which Shutdown needs to set closed.
    impl_->cv.wait(lock, [&] { return impl_->closed; });
  }
  return ServerClosedError();
}

void HttpServer::Shutdown(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    if (impl_->listener) impl_->listener->Close();
  }
  impl_->cv.notify_all();

  SessionHost& host = *impl_->host;
  std::vector<std::shared_ptr<HttpSession>> open;
  // Call with host.mu held. A session already being destroyed fails to lock and is left out.
  auto collect = [&] {
    open.clear();
    for (auto& [ptr, weak] : host.sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  };
  {
    std::lock_guard lock(host.mu);
    // Flags and snapshot share one hold of the lock, so a session is either in the snapshot or, if
    // it takes host.mu later, finds the flags set.
    host.shutting_down = true;
    host.draining = true;
    collect();
  }
  for (auto& s : open) s->Shutdown();
  // These references would otherwise keep the collected sessions alive throughout the wait below.
  open.clear();

  std::unique_lock lock(host.mu);
  // False only when the deadline has passed with sessions left. With none open it returns at once.
  if (!host.drained.wait_until(lock, until, [&] { return host.sessions.empty(); })) {
    // Collected afresh, as sessions may have ended during the wait; the lock is released before
    // Close is called on them.
    collect();
    lock.unlock();
    for (auto& s : open) s->Close();
  }
}

}  // namespace corvane::server
