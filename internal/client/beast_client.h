// BeastClient: keeps one receiver's Beast feed alive. A connection loop dials
// the receiver and reconnects with a growing wait; per connection a reader
// thread cuts the stream into frames; one processor thread for the client's
// life decodes them and hands the records to the merger.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/beast/tcp.h"
#include "internal/client/feed_counters.h"
#include "internal/client/frame_queue.h"
#include "internal/client/options.h"
#include "internal/common/bounded_queue.h"
#include "internal/common/error.h"
#include "internal/merger/merger.h"
#include "internal/modes/decoder.h"

namespace corvane::client {

class BeastClient {
 public:
  static constexpr size_t kFrameQueueSize = 1000;
  static constexpr size_t kErrorQueueSize = 10;

  // `merger` is shared with the rest of the program and outlives the client.
  BeastClient(std::shared_ptr<merger::Source> source, merger::Merger& merger, ClientOptions options = {});
  ~BeastClient();
  BeastClient(const BeastClient&) = delete;
  BeastClient& operator=(const BeastClient&) = delete;

  // Starts the connection loop and the processor and returns at once. The
  // loop also ends when `ctx` is triggered. A client is started once.
  void Start(std::stop_token ctx = {});
  // Ends every wait, dial and read of the client and returns when its threads
  // have ended. Safe to call more than once, and without Start.
  void Stop();

  // A reading of the feed's counters, with the decoder's refusals.
  FeedStatus Status() const;

 private:
  // The connection loop.
  void run();
  // One connection: its reader thread and the wait for its end. False when
  // the client is stopping.
  bool serve(std::shared_ptr<beast::TcpStream> conn);
  // Reader thread of one connection.
  void readMessages(std::shared_ptr<beast::TcpStream> conn);
  // The processor thread.
  void processMessages();

  void setActive(bool active);
  void print(std::string_view line) const;
  bool stopping() const { return stop_.stop_requested(); }

  std::shared_ptr<merger::Source> source_;
  merger::Merger& merger_;
  std::unique_ptr<modes::Decoder> decoder_;
  ClientOptions options_;
  FeedCounters counters_;

  std::mutex conn_mu_;  // guards conn_ against Stop on another thread
  std::shared_ptr<beast::TcpStream> conn_;

  FrameQueue msgChan_{kFrameQueueSize};
  common::BoundedQueue<common::Error> errChan_{kErrorQueueSize};

  // Triggered by Stop or by the program's context; every wait of the client
  // watches it.
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> ctx_link_;

  // Set by a reader thread when it has ended, so the loop learns of a clean
  // end of stream at once.
  std::mutex reader_mu_;
  std::condition_variable_any reader_done_cv_;
  bool reader_done_ = false;

  std::mutex lifecycle_mu_;
  bool started_ = false;
  std::jthread loop_;
  std::jthread processor_;
};

// A client for `source` that feeds `merger`; it opens nothing and starts nothing.
std::unique_ptr<BeastClient> NewBeastClient(std::shared_ptr<merger::Source> source, merger::Merger& merger,
                                            ClientOptions options = {});

}  // namespace corvane::client
