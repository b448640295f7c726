#include "internal/server/http_server.h"

#include <condition_variable>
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

#include "internal/common/log.h"
#include "internal/server/http_session.h"

namespace corvane::server {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Accepts connections and starts a session on a strand of its own for each.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, std::shared_ptr<SessionHost> host)
      : ioc_(ioc), acceptor_(net::make_strand(ioc)), retry_(acceptor_.get_executor()), host_(std::move(host)) {}

  tcp::acceptor& acceptor() { return acceptor_; }

  void Run() { net::post(acceptor_.get_executor(), beast::bind_front_handler(&Listener::DoAccept, shared_from_this())); }

  void Close() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor_.close(ec);
      self->retry_.cancel();
    });
  }

 private:
  void DoAccept() {
    if (!acceptor_.is_open()) return;
    acceptor_.async_accept(net::make_strand(ioc_), beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      common::log::Printf("http: Accept error: {}; retrying in 50ms", ec.message());
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
        if (!wait_ec) self->DoAccept();
      });
      return;
    }
    beast::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    std::make_shared<HttpSession>(std::move(socket), host_)->Run();
    DoAccept();
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::shared_ptr<SessionHost> host_;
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

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool listening = false;
  uint16_t bound_port = 0;

  // Declared after what sessions reach, so that destroying the context
  // (which destroys pending handlers and their sessions) finds it alive.
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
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
  impl_->ioc.stop();
  for (auto& t : impl_->pool) t.join();
  impl_->listener.reset();
}

common::Error HttpServer::Listen() {
  const int port = impl_->port;
  if (port < 0 || port > 65535) return common::Error::New(fmt::format("listen tcp: address {}: invalid port", port));
  auto fail = [port](std::string_view op, const beast::error_code& ec) {
    return common::Error::New(fmt::format("listen tcp :{}: {}: {}", port, op, ec.message()));
  };
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return ServerClosedError();
  auto listener = std::make_shared<Listener>(impl_->ioc, impl_->host);
  tcp::acceptor& acc = listener->acceptor();
  beast::error_code ec;
  // Every interface: IPv6 and IPv4 on one socket where the system has IPv6.
  tcp::endpoint ep(net::ip::address_v6::any(), static_cast<uint16_t>(port));
  acc.open(ep.protocol(), ec);
  if (ec) {
    ep = tcp::endpoint(net::ip::address_v4::any(), static_cast<uint16_t>(port));
    ec.clear();
    acc.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (ep.protocol() == tcp::v6()) acc.set_option(net::ip::v6_only(false), ec);
  acc.set_option(net::socket_base::reuse_address(true), ec);
  ec.clear();
  acc.bind(ep, ec);
  if (ec) return fail("bind", ec);
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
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
    impl_->listener->Run();
    for (int i = 0; i < impl_->threads; ++i) {
      impl_->pool.emplace_back([impl = impl_.get()] {
        while (true) {
          try {
            impl->ioc.run();
            return;
          } catch (const std::exception& e) {
            common::log::Printf("http: handler error: {}", e.what());
          }
        }
      });
    }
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
  auto collect = [&] {
    open.clear();
    for (auto& [ptr, weak] : host.sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  };
  {
    std::lock_guard lock(host.mu);
    host.shutting_down = true;
    host.draining = true;
    collect();
  }
  for (auto& s : open) s->Shutdown();
  open.clear();

  std::unique_lock lock(host.mu);
  if (!host.drained.wait_until(lock, until, [&] { return host.sessions.empty(); })) {
    collect();
    lock.unlock();
    for (auto& s : open) s->Close();
  }
}

}  // namespace corvane::server
