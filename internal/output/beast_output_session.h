// One client of an output (Beast or SBS): a bounded queue of encoded batches
// that any thread may add to, written out in batches on the connection's
// strand, and a read loop that throws away what the client sends, up to a
// bound. Internal to the outputs' listener (listener.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/output/beast_output.h"

namespace corvane::output {

class BeastSession;

// What every session of one output shares.
struct SessionHost {
  BeastOutputOptions options;
  std::atomic<uint64_t> droppedSlow{0};
  std::atomic<uint64_t> droppedChatty{0};
  std::atomic<uint64_t> bytesSent{0};
  // Called once per session, on its strand, when it has closed.
  virtual void Unregister(BeastSession* session) = 0;

 protected:
  ~SessionHost() = default;
};

class BeastSession : public std::enable_shared_from_this<BeastSession> {
 public:
  using Chunk = std::shared_ptr<const std::string>;

  BeastSession(boost::asio::ip::tcp::socket&& socket, SessionHost& host);

  // Starts the read loop.
  void Run();
  // Any thread, never blocks: queues `chunk`, or drops the client when its
  // queue would grow past the bound.
  void Offer(const Chunk& chunk);
  // Any thread: closes the connection.
  void Close();

 private:
  enum class Why { kSlow, kChatty, kGone, kClosed };

  void DoRead();
  void DoWrite();
  void OnWrite(boost::system::error_code ec, size_t n);
  void OnTimeout(uint64_t generation);
  void Drop(Why why);

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  SessionHost& host_;

  std::mutex mu_;  // guards the next four; never held across I/O
  std::deque<Chunk> queue_;
  size_t queued_ = 0;     // bytes queued or being written
  bool writing_ = false;  // a write is posted or in flight
  bool done_ = false;     // dropped or closed: nothing more is queued

  // Strand only.
  std::vector<Chunk> inflight_;
  std::vector<boost::asio::const_buffer> buffers_;
  uint64_t generation_ = 0;  // of the write the timer watches
  bool closed_ = false;
  size_t received_ = 0;  // bytes the client has sent
  char discard_[4096];
};

}  // namespace corvane::output
