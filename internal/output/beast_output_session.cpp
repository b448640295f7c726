/*
 * Carries encoded chunks from publishing threads to one TCP client. Offer queues under mu_ and
 * posts DoWrite; DoWrite and OnWrite then take turns until the queue is empty, while DoRead counts
 * and discards what arrives. Socket and timer work runs on the socket's executor, and errors,
 * timeouts and Close all end in Drop.
 */
#include "internal/output/beast_output_session.h"

#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace corvane::output {

namespace net = boost::asio;
using boost::system::error_code;

BeastSession::BeastSession(net::ip::tcp::socket&& socket, SessionHost& host)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), host_(host) {}

void BeastSession::Run() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
}

void BeastSession::Offer(const Chunk& chunk) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    // queued_ also counts bytes in flight. With a bound of 4096 and 3000 held, a chunk of 1096
    // bytes still fits and one of 1097 drops the client.
    if (queued_ + chunk->size() > host_.options.maxQueuedBytes) {
      // Too far behind: drop it rather than hold the others back or grow.
      done_ = true;
      queue_.clear();
      // post never runs its handler inline, so Drop cannot try to lock mu_ again inside this call.
      net::post(socket_.get_executor(), [self = shared_from_this()] { self->Drop(Why::kSlow); });
      return;
    }
    queue_.push_back(chunk);
    queued_ += chunk->size();
    if (!writing_) writing_ = start = true;
  }
  if (start) net::post(socket_.get_executor(), [self = shared_from_this()] { self->DoWrite(); });
}

void BeastSession::Close() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->Drop(Why::kClosed); });
}

void BeastSession::DoRead() {
  if (closed_) return;
  socket_.async_read_some(net::buffer(discard_), [self = shared_from_this()](error_code ec, size_t n) {
    if (ec) {
      self->Drop(Why::kGone);
      return;
    }
    self->received_ += n;
    if (self->received_ > self->host_.options.maxClientBytes) {
      // Reading a flood at full speed would cost a core: the client goes.
      self->Drop(Why::kChatty);
      return;
    }
    self->DoRead();
  });
}

void BeastSession::DoWrite() {
  if (closed_) return;
  {
    std::lock_guard lock(mu_);
    // Empty when an Offer overflowed and cleared the queue after this write was posted.
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    // Everything queued so far goes out in one gathered write.
    inflight_.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  buffers_.clear();
  // The buffers only point into the strings; inflight_ keeps those alive until OnWrite.
  for (const Chunk& c : inflight_) buffers_.push_back(net::buffer(*c));
  const uint64_t generation = ++generation_;
  timer_.expires_after(host_.options.writeTimeout);
  timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
    if (!ec) self->OnTimeout(generation);
  });
  net::async_write(socket_, buffers_, [self = shared_from_this()](error_code ec, size_t n) { self->OnWrite(ec, n); });
}

void BeastSession::OnWrite(error_code ec, size_t n) {
  ++generation_;  // a timer that fires from now on watches nothing
  timer_.cancel();
  inflight_.clear();
  if (ec) {
    Drop(Why::kGone);
    return;
  }
  host_.bytesSent.fetch_add(n, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    // A write without error sent all of inflight_, so n is exactly its size.
    queued_ -= n;
    if (done_ || queue_.empty()) {
      writing_ = false;
      return;
    }
  }
  DoWrite();
}

void BeastSession::OnTimeout(uint64_t generation) {
  // Cancelling cannot recall a handler already queued with success. A write started as generation
  // 1 leaves 2 behind when it ends, so its late timer no longer matches.
  if (generation == generation_) Drop(Why::kSlow);
}

void BeastSession::Drop(Why why) {
  // The first reason wins: operations ended by the close come back here and return, so counting
  // and Unregister happen once.
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard lock(mu_);
    done_ = true;
    queue_.clear();
  }
  if (why == Why::kSlow) host_.droppedSlow.fetch_add(1, std::memory_order_relaxed);
  if (why == Why::kChatty) host_.droppedChatty.fetch_add(1, std::memory_order_relaxed);
  error_code ignored;
  socket_.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  timer_.cancel();
  host_.Unregister(this);
}

}  // namespace corvane::output
