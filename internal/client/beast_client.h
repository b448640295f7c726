// BeastClient: keeps one receiver's Beast feed alive. A connection loop dials
// the receiver and reconnects with a growing wait; per connection a reader
// thread cuts the stream into frames; one processor thread for the client's
// life decodes them and hands the records to the merger. While the processor
// is idle the reader decodes and merges its frames itself, so a busy feed
// costs no wake-up per batch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/beast/tcp.h"
#include "internal/client/default_init_allocator.h"
#include "internal/client/feed_counters.h"
#include "internal/client/frame_queue.h"
#include "internal/client/frame_reader.h"
#include "internal/client/frame_sink.h"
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
  BeastClient(std::shared_ptr<const merger::SourceConfig> source, merger::Merger& merger, ClientOptions options = {});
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

  // Makes the client take its connections from Attach instead of dialling:
  // a feeder that connects in. A connection silent for `idleLimit` is
  // closed. Called before Start.
  void AcceptFeeders(common::Duration idleLimit);
  // Hands over a feeder's connection from `peer` ("203.0.113.7:40112"). It
  // replaces the one being served, if any: the newer feeder wins. After Stop
  // the connection is closed at once. Any thread; never blocks on I/O.
  void Attach(std::shared_ptr<beast::TcpStream> conn, std::string peer);

 private:
  // The connection loop.
  void run();
  // The loop of a client that takes feeders' connections (feeder_client.cpp).
  void runFeeder();
  void feederStatus(FeedStatus& st) const;
  // One connection: its reader thread and the wait for its end. Why it
  // ended, or nothing when the client is stopping.
  std::optional<std::string> serve(std::shared_ptr<beast::TcpStream> conn);
  // Reader thread of one connection.
  void readMessages(std::shared_ptr<beast::TcpStream> conn);
  // The processor thread.
  void processMessages();
  // Decodes and merges a batch, on the processor's thread or, while it is
  // idle, on the reader's (the frame queue lets one at a time). False when
  // stopped first.
  bool processBatch(std::vector<beast::Message>& batch, const std::stop_token& stop);

  void setActive(bool active);
  void print(std::string_view line) const;
  bool stopping() const { return stop_.stop_requested(); }

  std::shared_ptr<const merger::SourceConfig> source_;
  merger::Merger& merger_;
  std::unique_ptr<modes::Decoder> decoder_;
  ClientOptions options_;
  FeedCounters counters_;

  std::mutex conn_mu_;  // guards conn_ against Stop on another thread
  std::shared_ptr<beast::TcpStream> conn_;

  // processBatch's buffers, reused from batch to batch.
  struct Work {
    // Default-initialised slots: every member has its own initialiser but the
    // two processBatch sets after a decode.
    std::vector<merger::Merger::Update, DefaultInitAllocator<merger::Merger::Update>> records;
    std::vector<MergedFrame> run;               // for the record sink, into the batch and records
    std::vector<const beast::Message*> merged;  // for the frame sink, into the batch
  };
  // Runs as long as the reader's batches, so that each of the merger's
  // shards takes a dozen or so records per lock; the records stay within a
  // core's L2 cache.
  static constexpr size_t kMergeRun = kBatchFrames;
  // Runs while other receivers merge too: an aircraft they all hear comes
  // over from their cores once per run, and then for two dozen of its records
  // rather than three. That outweighs the records' leaving the L2 cache.
  static constexpr size_t kSharedRun = kBatchFrames * kLongFactor;
  Work work_;
  // A run of this client's is in the merger (on either thread).
  std::atomic<bool> merging_{false};
  // Whether another writer is in the merger now; this client's own run, in
  // work on the processor while the reader asks, does not count.
  bool othersMerging() const;

  FrameQueue msg_chan_{kFrameQueueSize, [this](std::vector<beast::Message>& batch, const std::stop_token& stop) {
                         return processBatch(batch, stop);
                       }};
  common::BoundedQueue<common::Error> err_chan_{kErrorQueueSize};

  // Triggered by Stop or by the program's context; every wait of the client
  // watches it.
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> ctx_link_;

  // Set by a reader thread when it has ended, so the loop learns of a clean
  // end of stream at once.
  std::mutex reader_mu_;
  std::condition_variable_any reader_done_cv_;
  bool reader_done_ = false;

  // Feeder mode: the connection handed over and not yet served, and who
  // replaced the one being served. Taken before conn_mu_.
  bool feeder_ = false;
  common::Duration idle_limit_{};
  mutable std::mutex feeder_mu_;
  std::condition_variable_any feeder_cv_;
  std::shared_ptr<beast::TcpStream> pending_;
  std::string pending_peer_, served_peer_, replaced_by_;
  std::atomic<uint64_t> replaced_{0};

  std::mutex lifecycle_mu_;
  bool started_ = false;
  std::jthread loop_;
  std::jthread processor_;
};

// A client for `source` that feeds `merger`; it opens nothing and starts nothing.
std::unique_ptr<BeastClient> NewBeastClient(std::shared_ptr<const merger::SourceConfig> source, merger::Merger& merger,
                                            ClientOptions options = {});

}  // namespace corvane::client
