// MultiSourceClient: the program's handle on all receiver feeds. It registers
// each source with the merger, owns one BeastClient per source, starts and
// stops them together, and runs the timer that drops stale aircraft.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/client/beast_client.h"
#include "internal/client/feeder_hub.h"
#include "internal/client/options.h"
#include "internal/merger/merger.h"

namespace corvane::client {

struct MultiSourceOptions {
  ClientOptions client;  // for every BeastClient
  common::Duration cleanupInterval = std::chrono::seconds(30);
  WaitFunc wait = InterruptibleSleep();  // the cleanup timer's wait
  FeederOptions feeders;                 // the sources whose feeders connect in
};

class MultiSourceClient {
 public:
  // `merger` is shared with the rest of the program and outlives this client.
  explicit MultiSourceClient(merger::Merger& merger, MultiSourceOptions options = {});
  // Stops the clients and ends the cleanup thread.
  ~MultiSourceClient();
  MultiSourceClient(const MultiSourceClient&) = delete;
  MultiSourceClient& operator=(const MultiSourceClient&) = delete;

  // Registers the source with the merger and makes its client (not started).
  // `silenceTimeout`, when given, replaces the clients' one for this source.
  void AddSource(std::shared_ptr<const merger::SourceConfig> source,
                 std::optional<common::Duration> silenceTimeout = std::nullopt);
  // The same for a source whose feeder connects in (see FeederHub).
  void AddListeningSource(std::shared_ptr<const merger::SourceConfig> source);
  // Starts every client in the order added, then the cleanup thread, which
  // runs until `ctx` is triggered. Returns at once.
  void Start(std::stop_token ctx);
  // Closes the feeder ports and stops the feeders, then the clients in the
  // order added, each returning once its threads have ended. The cleanup thread keeps running until `ctx` is triggered.
  void Stop();

  // A reading of every client's feed counters, in the order added; the
  // feeders after the dialled receivers.
  std::vector<FeedStatus> Feeds() const;
  // The feeder ports and the sources fed through them.
  FeederHub& feeders() { return *feeders_; }
  const FeederHub& feeders() const { return *feeders_; }

 private:
  void cleanupRoutine(std::stop_token ctx);

  merger::Merger& merger_;
  MultiSourceOptions options_;
  mutable std::shared_mutex mu_;  // guards clients_; taken before the merger's lock
  std::vector<std::unique_ptr<BeastClient>> clients_;
  std::unique_ptr<FeederHub> feeders_;
  std::mutex cleanup_mu_;  // guards cleanup_
  std::jthread cleanup_;
};

std::unique_ptr<MultiSourceClient> NewMultiSourceClient(merger::Merger& merger, MultiSourceOptions options = {});

}  // namespace corvane::client
