// FeedConnector: one receiver's Beast stream sent to an aggregator that
// listens, the way a feeder behind a home router pushes its feed out. It
// dials the address, sends what the receiver hears while connected (a
// connection that falls behind has chunks skipped), and dials again a
// moment after the connection ends, however it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "internal/sim/feed_server.h"

namespace corvane::sim {

struct FeedConnectorOptions {
  std::string name = "receiver";  // for log lines
  double drop_after_s = 0;        // close each connection after this long; 0: never
  double retry_after_s = 1;       // wait before dialling again
  size_t max_queued_bytes = 512 * 1024;
};

class FeedConnector final : public FeedTarget {
 public:
  // `address` is "host:port". Runs its handlers on `io`, which outlives it.
  FeedConnector(boost::asio::io_context& io, std::string address, FeedConnectorOptions options);
  FeedConnector(const FeedConnector&) = delete;
  FeedConnector& operator=(const FeedConnector&) = delete;

  // Begins dialling.
  void Start();
  // Safe from any thread; chunks that come while unconnected are dropped.
  void Broadcast(std::shared_ptr<const std::string> chunk) override;
  // Ends the connection and the dialling. Safe from any thread.
  void Close();

  uint64_t connects() const { return connects_.load(); }

 private:
  void Dial();
  void OnConnected(uint64_t gen);
  void Lost(uint64_t gen, const std::string& why);
  void Retry();
  void Deliver(const std::shared_ptr<const std::string>& chunk);
  void Write();
  void WatchPeer(uint64_t gen);

  boost::asio::io_context& io_;
  const std::string address_;
  const FeedConnectorOptions options_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer retry_timer_, drop_timer_;
  // Handlers run on the io thread only; a handler of an older connection
  // sees another generation and does nothing.
  uint64_t gen_ = 0;
  bool connected_ = false, closing_ = false, writing_ = false, lagging_ = false;
  bool failing_ = false;  // dials keep failing: said once, not every time
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queued_bytes_ = 0;
  std::array<char, 256> scratch_{};
  std::atomic<uint64_t> connects_{0};
};

}  // namespace corvane::sim
