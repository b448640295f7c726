// FeedServer: one receiver's Beast network output on one TCP port. Every
// connected client gets the same stream; a client that falls behind has
// chunks skipped rather than holding up the others. In pull mode each client
// instead gets its own stream as fast as its socket takes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/asio.hpp>

#include "internal/common/result.h"

namespace corvane::sim {

// A per-connection stream: the next chunk of bytes, or null at its end.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual std::shared_ptr<const std::string> Next() = 0;
};

struct FeedServerOptions {
  std::string name = "receiver";  // for log lines
  double drop_after_s = 0;        // close each connection after this long; 0: never
  size_t max_queued_bytes = 512 * 1024;
  // Set: pull mode, one source per connection.
  std::function<std::unique_ptr<ChunkSource>()> pull = nullptr;
};

// Where a receiver's stream goes: the clients of a listening port, or the
// aggregator a feeder dials.
class FeedTarget {
 public:
  virtual ~FeedTarget() = default;
  // Queues a chunk for sending. Safe from any thread; never blocks.
  virtual void Broadcast(std::shared_ptr<const std::string> chunk) = 0;
};

class FeedSession;

class FeedServer final : public FeedTarget {
 public:
  FeedServer(boost::asio::io_context& io, FeedServerOptions options);
  ~FeedServer() override;
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  // Binds and starts accepting; returns the bound address (port 0 picks one).
  common::Result<std::string> Listen(const std::string& host_port);

  // Queues a chunk for every client. Safe from any thread.
  void Broadcast(std::shared_ptr<const std::string> chunk) override;
  // Stops accepting and closes every connection: at once, or once each has
  // sent what it has queued. Safe from any thread.
  void Close(bool drain);

  // Counters (approximate when read from another thread).
  uint64_t accepted() const { return accepted_; }
  uint64_t skipped_chunks() const { return skipped_; }

 private:
  friend class FeedSession;
  void Accept();
  void Forget(const std::shared_ptr<FeedSession>& session);

  boost::asio::io_context& io_;
  FeedServerOptions options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::set<std::shared_ptr<FeedSession>> sessions_;  // touched on the io thread only
  bool closing_ = false;
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> skipped_{0};
};

}  // namespace corvane::sim
