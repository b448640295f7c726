/*
 * Sends byte chunks to TCP clients with Boost.Asio, one session object per accepted connection.
 * Broadcast and Close post their work to the io_context, so sessions and the set that holds them
 * are touched from its handlers without a lock; this relies on a single thread running the
 * context. A broadcast chunk passes from Deliver through the session's queue to Write, and OnWrite
 * pops it and starts the next. In pull mode OnWrite asks the client's own source for the next
 * chunk instead. Drops, disconnects, write errors and finished drains all end in the session's
 * Close, which takes it out of the set.
 */
#include "internal/sim/feed_server.h"

#include <deque>

#include <fmt/format.h>

#include "internal/beast/tcp.h"
#include "internal/common/log.h"

namespace corvane::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Pending handlers hold a shared_ptr to the session, so it stays alive after leaving the server's
// set until the last of them is gone.
class FeedSession : public std::enable_shared_from_this<FeedSession> {
 public:
  FeedSession(FeedServer& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), drop_timer_(socket_.get_executor()) {
    boost::system::error_code ec;
    // The error_code overload does not throw when the peer has already gone; such a client is
    // logged as "?".
    const auto ep = socket_.remote_endpoint(ec);
    peer_ = ec ? "?" : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    socket_.set_option(tcp::no_delay(true), ec);
  }

  void Start() {
    const FeedServerOptions& opt = server_.options_;
    common::log::Printf("{}: client {} connected", opt.name, peer_);
    if (opt.drop_after_s > 0) {
      drop_timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(opt.drop_after_s)));
      drop_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        // Close cancels the timer, which completes this wait with an error; there is nothing left
        // to drop then.
        if (ec) return;
        common::log::Printf("{}: dropping client {} after {}s", self->server_.options_.name, self->peer_,
                            self->server_.options_.drop_after_s);
        self->Close();
      });
    }
    if (opt.pull) pull_ = opt.pull();
    WatchPeer();
    if (pull_) Pull();
  }

  // Broadcast mode: queue the chunk unless the client is too far behind.
  void Deliver(const std::shared_ptr<const std::string>& chunk) {
    if (closed_ || draining_) return;
    // queued_bytes_ still includes the chunk being written. With a limit of 1000 and 900 bytes
    // queued, a 100-byte chunk fits and a 101-byte one is skipped whole, so the stream is never
    // cut inside a chunk.
    if (queued_bytes_ + chunk->size() > server_.options_.max_queued_bytes) {
      ++server_.skipped_;
      // Logged once per spell of lagging; the flag clears when a chunk fits again.
      if (!lagging_)
        common::log::Printf("{}: client {} is not keeping up; skipping frames", server_.options_.name, peer_);
      lagging_ = true;
      return;
    }
    lagging_ = false;
    queue_.push_back(chunk);
    queued_bytes_ += chunk->size();
    if (!writing_) Write();
  }

  // Closes once everything queued is sent.
  void Drain() {
    draining_ = true;
    // With a write in flight, OnWrite does the closing once the queue is empty.
    if (!writing_) Close();
  }

  void Close() {
    // Closing the socket makes the pending read and write fail, and their handlers call Close
    // again; the flag lets the first call alone log and unregister.
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    drop_timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    common::log::Printf("{}: client {} disconnected", server_.options_.name, peer_);
    server_.Forget(shared_from_this());
  }

 private:
  // Clients send nothing; a read ends when the peer goes away.
  void WatchPeer() {
    socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) {
        self->Close();
        return;
      }
      self->WatchPeer();
    });
  }

  void Pull() {
    if (closed_) return;
    // A draining session fetches nothing more, so it ends after the chunk in flight.
    auto chunk = draining_ ? nullptr : pull_->Next();
    if (!chunk) {  // the stream is over
      Close();
      return;
    }
    queue_.push_back(std::move(chunk));
    queued_bytes_ += queue_.back()->size();
    Write();
  }

  void Write() {
    writing_ = true;
    // The buffer only points at the string, so the chunk must stay at the front of the queue until
    // OnWrite. A second write started meanwhile could mix its bytes into this one.
    asio::async_write(socket_, asio::buffer(*queue_.front()),
                      [self = shared_from_this()](boost::system::error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(boost::system::error_code ec) {
    writing_ = false;
    if (ec) {
      Close();
      return;
    }
    queued_bytes_ -= queue_.front()->size();
    queue_.pop_front();
    // A write can succeed and the session still be closed before this handler runs.
    if (closed_) return;
    if (pull_) {
      Pull();
    } else if (!queue_.empty()) {
      Write();
    } else if (draining_) {
      Close();
    }
  }

  // A plain reference, used for options, counters and Forget: the server must outlive any session
  // handler that still runs.
  FeedServer& server_;
  tcp::socket socket_;
  asio::steady_timer drop_timer_;
  std::string peer_;
  std::unique_ptr<ChunkSource> pull_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool draining_ = false;
  bool lagging_ = false;
  std::array<char, 256> scratch_{};
};

FeedServer::FeedServer(asio::io_context& io, FeedServerOptions options)
    : io_(io), options_(std::move(options)), acceptor_(io) {}

FeedServer::~FeedServer() = default;

common::Result<std::string> FeedServer::Listen(const std::string& host_port) {
  std::string host, port;
  if (!beast::SplitHostPort(host_port, &host, &port)) {
    return common::Error::New(fmt::format("invalid listen address {}", host_port));
  }
  boost::system::error_code ec;
  tcp::resolver resolver(io_);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return common::Error::New(fmt::format("cannot resolve {}: {}", host_port, ec.message()));
  }
  const tcp::endpoint ep = results.begin()->endpoint();
  acceptor_.open(ep.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure for the
  // message.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Error::New(fmt::format("cannot listen on {}: {}", host_port, ec.message()));
  const tcp::endpoint bound = acceptor_.local_endpoint(ec);
  Accept();
  const std::string addr = bound.address().to_string();
  // IPv6 addresses contain colons, so brackets set the port apart, as in [::1]:30005.
  return bound.address().is_v6() ? fmt::format("[{}]:{}", addr, bound.port())
                                 : fmt::format("{}:{}", addr, bound.port());
}

void FeedServer::Accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) {
      // Closing the acceptor aborts the pending accept; returning here ends the accept chain.
      if (ec == asio::error::operation_aborted || closing_) return;
      common::log::Printf("{}: accept failed: {}", options_.name, ec.message());
    } else if (!closing_) {
      ++accepted_;
      auto session = std::make_shared<FeedSession>(*this, std::move(socket));
      sessions_.insert(session);
      session->Start();
    }
    if (!closing_) Accept();
  });
}

void FeedServer::Broadcast(std::shared_ptr<const std::string> chunk) {
  if (!chunk || chunk->empty()) return;
  asio::post(io_, [this, chunk = std::move(chunk)] {
    // Copy: a failed write inside Deliver removes the session from the set.
    auto sessions = sessions_;
    for (const auto& s : sessions) s->Deliver(chunk);
  });
}

void FeedServer::Close(bool drain) {
  asio::post(io_, [this, drain] {
    closing_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Session Close erases from sessions_ through Forget, which would invalidate the iterator of a
    // loop over the set itself.
    auto sessions = sessions_;
    for (const auto& s : sessions) {
      if (drain) {
        s->Drain();
      } else {
        s->Close();
      }
    }
  });
}

void FeedServer::Forget(const std::shared_ptr<FeedSession>& session) { sessions_.erase(session); }

}  // namespace corvane::sim
