/*
 * Maintains one outgoing TCP connection and streams shared chunks over it. Start and Retry lead to
 * Dial, which resolves and connects; OnConnected then arms the optional drop timer and a read that
 * notices the peer closing. Chunks go from Broadcast through Deliver into a queue that Write
 * empties one at a time. Failed lookups, connects, reads and writes end in Lost, which resets the
 * connection state and schedules the next dial. Apart from connects_, the changing state has no
 * lock, so a single thread must run io_.
 */
#include "internal/sim/feed_connector.h"

#include <fmt/format.h>

#include "internal/beast/tcp.h"
#include "internal/common/log.h"

namespace corvane::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::chrono::steady_clock::duration Seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

FeedConnector::FeedConnector(asio::io_context& io, std::string address, FeedConnectorOptions options)
    : io_(io),
      address_(std::move(address)),
      options_(std::move(options)),
      socket_(io),
      retry_timer_(io),
      drop_timer_(io) {}

void FeedConnector::Start() {
  asio::post(io_, [this] { Dial(); });
}

void FeedConnector::Dial() {
  if (closing_) return;
  const uint64_t gen = ++gen_;
  std::string host, port;
  if (!beast::SplitHostPort(address_, &host, &port)) {
    // No retry is scheduled, since address_ is const and would fail the same way again.
    common::log::Printf("{}: invalid address {}", options_.name, address_);
    return;
  }
  // The handler's copy of this pointer keeps the resolver alive until the lookup ends.
  auto resolver = std::make_shared<tcp::resolver>(io_);
  resolver->async_resolve(host, port, [this, gen, resolver](error_code ec, tcp::resolver::results_type results) {
    if (gen != gen_ || closing_) return;
    if (ec) {
      Lost(gen, ec.message());
      return;
    }
    asio::async_connect(socket_, results, [this, gen](error_code ec, const tcp::endpoint&) {
      if (gen != gen_ || closing_) return;
      if (ec) {
        Lost(gen, ec.message());
        return;
      }
      OnConnected(gen);
    });
  });
}

void FeedConnector::OnConnected(uint64_t gen) {
  connected_ = true;
  failing_ = false;
  ++connects_;
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  common::log::Printf("{}: connected to {}", options_.name, address_);
  if (options_.drop_after_s > 0) {
    drop_timer_.expires_after(Seconds(options_.drop_after_s));
    drop_timer_.async_wait([this, gen](error_code ec) {
      // Cancelling cannot recall a timer that has already expired; its handler arrives without an
      // error, and the generation check stops it from dropping a newer connection.
      if (ec || gen != gen_) return;
      Lost(gen, fmt::format("dropped after {}s", options_.drop_after_s));
    });
  }
  WatchPeer(gen);
}

// The aggregator sends nothing; a read ends when it closes the connection.
void FeedConnector::WatchPeer(uint64_t gen) {
  socket_.async_read_some(asio::buffer(scratch_), [this, gen](error_code ec, size_t) {
    if (gen != gen_ || closing_) return;
    if (ec) {
      Lost(gen, ec == asio::error::eof ? "closed by the other side" : ec.message());
      return;
    }
    WatchPeer(gen);
  });
}

void FeedConnector::Lost(uint64_t gen, const std::string& why) {
  if (gen != gen_ || closing_) return;
  ++gen_;  // whatever is still pending on this connection is now stale
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  drop_timer_.cancel();
  queue_.clear();
  queued_bytes_ = 0;
  writing_ = false;
  if (connected_) {
    common::log::Printf("{}: disconnected from {}: {}", options_.name, address_, why);
  } else if (!failing_) {
    common::log::Printf("{}: cannot connect to {}: {}; trying again every {}s", options_.name, address_, why,
                        options_.retry_after_s);
  }
  // Losing a live connection leaves this false, so the first failed redial is logged and later
  // ones stay silent until a connect succeeds.
  failing_ = !connected_;
  connected_ = false;
  Retry();
}

void FeedConnector::Retry() {
  retry_timer_.expires_after(Seconds(options_.retry_after_s));
  retry_timer_.async_wait([this](error_code ec) {
    if (!ec) Dial();
  });
}

void FeedConnector::Broadcast(std::shared_ptr<const std::string> chunk) {
  if (!chunk || chunk->empty()) return;
  asio::post(io_, [this, chunk = std::move(chunk)] { Deliver(chunk); });
}

void FeedConnector::Deliver(const std::shared_ptr<const std::string>& chunk) {
  if (!connected_ || closing_) return;
  // A chunk is skipped whole, never split. The limit includes the chunk being written, and one
  // larger than the limit is never sent.
  if (queued_bytes_ + chunk->size() > options_.max_queued_bytes) {
    if (!lagging_) common::log::Printf("{}: {} is not keeping up; skipping frames", options_.name, address_);
    lagging_ = true;
    return;
  }
  lagging_ = false;
  queue_.push_back(chunk);
  queued_bytes_ += chunk->size();
  if (!writing_) Write();
}

void FeedConnector::Write() {
  writing_ = true;
  const uint64_t gen = gen_;
  asio::async_write(socket_, asio::buffer(*queue_.front()), [this, gen](error_code ec, size_t) {
    // This check comes before writing_ is cleared, because a stale handler could otherwise clear
    // the flag of a newer connection's write and let two writes overlap.
    if (gen != gen_ || closing_) return;
    writing_ = false;
    if (ec) {
      Lost(gen, ec.message());
      return;
    }
    // The chunk is popped only after its write completes, as async_write reads from the string
    // without copying it.
    queued_bytes_ -= queue_.front()->size();
    queue_.pop_front();
    if (!queue_.empty()) Write();
  });
}

void FeedConnector::Close() {
  // Handlers hold a bare this, so the object must stay alive until they have run, including the
  // ones cancelled here.
  asio::post(io_, [this] {
    if (closing_) return;
    closing_ = true;
    ++gen_;
    error_code ec;
    retry_timer_.cancel();
    drop_timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    queue_.clear();
  });
}

}  // namespace corvane::sim
