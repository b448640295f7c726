#include "internal/client/beast_client.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/client/frame_reader.h"
#include "internal/client/frame_sink.h"
#include "internal/client/idle_stream.h"
#include "internal/common/thread_cpu.h"

namespace corvane::client {

using common::Error;

BeastClient::BeastClient(std::shared_ptr<const merger::SourceConfig> source, merger::Merger& merger,
                         ClientOptions options)
    : source_(std::move(source)), merger_(merger), decoder_(modes::NewDecoder()), options_(std::move(options)) {
  if (!options_.wait) options_.wait = InterruptibleSleep();
  // Full runs never reallocate: the record sink's run points into records.
  // (Pages of the long runs' part are touched only once such a run comes.)
  work_.records.reserve(kSharedRun);
  work_.run.reserve(kSharedRun);
  // The receiver's own position is the reference for surface positions; 0/0
  // means none was configured.
  if (source_->Latitude != 0 || source_->Longitude != 0) {
    decoder_->SetReceiverPosition(source_->Latitude, source_->Longitude);
  }
}

BeastClient::~BeastClient() { Stop(); }

void BeastClient::Start(std::stop_token ctx) {
  std::lock_guard lock(lifecycle_mu_);
  if (started_ || stopping()) return;
  started_ = true;
  if (ctx.stop_possible()) {
    ctx_link_.emplace(std::move(ctx), [this] { stop_.request_stop(); });
  }
  processor_ = std::jthread([this] { processMessages(); });
  loop_ = std::jthread([this] { feeder_ ? runFeeder() : run(); });
}

void BeastClient::Stop() {
  stop_.request_stop();
  {
    // A read in progress fails at once, so the reader ends.
    std::lock_guard lock(conn_mu_);
    if (conn_) conn_->Close();
  }
  std::lock_guard lock(lifecycle_mu_);
  if (loop_.joinable()) loop_.join();
  if (processor_.joinable()) processor_.join();
}

void BeastClient::run() {
  const Timings& t = options_.timings;
  const std::string address = fmt::format("{}:{}", source_->Host, source_->Port);
  common::Duration wait = t.reconnectDelay;
  while (!stopping()) {
    print(fmt::format("Connecting to Beast stream at {} ({})...\n", address, source_->Name));
    auto dialed = beast::DialTCP(address, t.connectTimeout, stop_.get_token());
    if (!dialed) {
      if (stopping()) break;  // the dial was cut short by Stop
      counters_.connectFailures.fetch_add(1, std::memory_order_relaxed);
      print(fmt::format("Failed to connect to {}: {}\n", source_->Name, dialed.error().message()));
      setActive(false);
      if (!options_.wait(wait, stop_.get_token())) break;
      if (wait < t.maxReconnect) wait *= 2;
      continue;
    }
    std::shared_ptr<beast::TcpStream> conn = std::move(*dialed);
    // A receiver that goes quiet, or a connection whose other end vanished,
    // ends like a broken one instead of staying "up" for ever.
    conn->SetKeepAlive();
    conn->SetReadTimeout(t.silenceTimeout);
    {
      std::lock_guard lock(conn_mu_);
      conn_ = conn;
    }
    setActive(true);
    counters_.connects.fetch_add(1, std::memory_order_relaxed);
    counters_.up.store(true, std::memory_order_relaxed);
    wait = t.reconnectDelay;
    print(fmt::format("Connected to {} at {}\n", source_->Name, address));
    std::optional<std::string> ended = serve(std::move(conn));
    if (!ended) break;
    print(fmt::format("Error from {}: {}\n", source_->Name, *ended));
    setActive(false);
    if (!options_.wait(t.brokenPause, stop_.get_token())) break;
  }
}

std::optional<std::string> BeastClient::serve(std::shared_ptr<beast::TcpStream> conn) {
  {
    std::lock_guard lock(reader_mu_);
    reader_done_ = false;
  }
  std::jthread reader([this, conn] { readMessages(conn); });
  {
    std::unique_lock lock(reader_mu_);
    reader_done_cv_.wait(lock, stop_.get_token(), [this] { return reader_done_; });
  }
  conn->Close();
  reader.join();
  {
    std::lock_guard lock(conn_mu_);
    conn_.reset();
  }
  counters_.up.store(false, std::memory_order_relaxed);
  if (stopping()) return std::nullopt;

  // The reader reports a read error before it ends; no report means the
  // receiver ended the stream between two frames.
  std::optional<Error> err = err_chan_.TryPop();
  if (err) return err->message();
  return feeder_ ? "feeder closed the connection" : "receiver closed the connection";
}

void BeastClient::readMessages(std::shared_ptr<beast::TcpStream> conn) {
  common::NameThisThread(common::kReaderThreadName);
  // A stop ends a wait on a full frame queue, so the reader never outlives the client.
  // Long batches while other receivers merge too, so that the runs can be long.
  const std::function<bool()> longBatches = [this] { return othersMerging(); };
  if (feeder_) {
    IdleLimitStream idle(*conn, idle_limit_);
    ReadFrames(idle, source_->ID, msg_chan_, err_chan_, stop_.get_token(), longBatches);
  } else {
    ReadFrames(*conn, source_->ID, msg_chan_, err_chan_, stop_.get_token(), longBatches);
  }
  std::lock_guard lock(reader_mu_);
  reader_done_ = true;
  reader_done_cv_.notify_all();
}

void BeastClient::processMessages() {
  common::NameThisThread(common::kDecoderThreadName);
  const std::stop_token stop = stop_.get_token();
  // Frames left from a broken connection are still processed: the queue and
  // this thread outlive every connection.
  std::vector<beast::Message> batch;
  while (msg_chan_.PopAll(batch, stop)) {
    if (!processBatch(batch, stop)) return;
  }
}

bool BeastClient::processBatch(std::vector<beast::Message>& batch, const std::stop_token& stop) {
  // Records are decoded outside the merger's lock and handed over in runs of
  // at most kMergeRun (kSharedRun while other receivers merge too), so each
  // shard's lock is taken once per run, not once per frame.
  FrameSink* const sink = options_.frames;
  RecordSink* const recordSink = options_.records;
  auto& records = work_.records;
  std::vector<MergedFrame>& run = work_.run;
  std::vector<const beast::Message*>& merged = work_.merged;
  const auto runLimit = [&] { return othersMerging() ? kSharedRun : kMergeRun; };
  size_t limit = runLimit();
  auto mergeRun = [&] {
    if (recordSink != nullptr && !run.empty()) recordSink->PublishRecords(run);
    run.clear();
    merging_.store(true, std::memory_order_relaxed);
    merger_.UpdateAircraftBatch(source_->ID, records);
    merging_.store(false, std::memory_order_relaxed);
    records.clear();
    limit = runLimit();
  };
  counters_.framesReceived.fetch_add(batch.size(), std::memory_order_relaxed);
  uint64_t decodedCount = 0;
  // Decoded straight into the run's next slot: the record is never moved.
  // A dropped frame (Mode A/C, undecodable) leaves the slot fresh, so it
  // waits for the next frame instead of being cleared again.
  merger::Merger::Update* slot = nullptr;
  for (size_t i = 0; i < batch.size(); ++i) {
    const beast::Message& msg = batch[i];
    if (stop.stop_requested()) {
      records.clear();
      run.clear();
      merged.clear();
      return false;
    }
    if (slot == nullptr) slot = &records.emplace_back();
    if (!decoder_->DecodeInto(msg, slot->aircraft)) continue;
    slot->signal = msg.GetSignalStrength();
    slot->signalByte = msg.Signal;
    slot->receivedAt = msg.ReceivedAt;
    slot = nullptr;
    ++decodedCount;
    if (sink != nullptr) merged.push_back(&msg);
    if (recordSink != nullptr) run.push_back({&msg, &records.back().aircraft});
    if (records.size() >= limit) mergeRun();
  }
  if (slot != nullptr) records.pop_back();
  mergeRun();
  counters_.framesMerged.fetch_add(decodedCount, std::memory_order_relaxed);
  if (!merged.empty()) {
    sink->Publish(merged);
    merged.clear();
  }
  return true;
}

bool BeastClient::othersMerging() const {
  return merger_.BatchWriters() > (merging_.load(std::memory_order_relaxed) ? 1 : 0);
}

FeedStatus BeastClient::Status() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  FeedStatus st;
  st.ID = source_->ID;
  st.Name = source_->Name;
  st.FramesReceived = counters_.framesReceived.load(relaxed);
  st.FramesMerged = counters_.framesMerged.load(relaxed);
  st.DroppedTooShort = decoder_->Drops().tooShort.load(relaxed);
  st.DroppedParity = decoder_->Drops().parity.load(relaxed);
  st.DroppedFormat = decoder_->Drops().format.load(relaxed);
  st.DroppedLength = decoder_->Drops().length.load(relaxed);
  st.DroppedUnverified = decoder_->Drops().unverified.load(relaxed);
  const modes::CprCounts& cpr = decoder_->Cpr();
  st.Cpr = CprStatus{cpr.airborne.load(relaxed), cpr.surface.load(relaxed), cpr.globalOK.load(relaxed),
                     cpr.globalBad.load(relaxed), cpr.globalSkipped.load(relaxed)};
  const uint64_t connects = counters_.connects.load(relaxed);
  st.Reconnects = connects > 0 ? connects - 1 : 0;
  st.ConnectFailures = counters_.connectFailures.load(relaxed);
  st.Up = counters_.up.load(relaxed);
  if (feeder_) feederStatus(st);
  return st;
}

void BeastClient::setActive(bool active) { merger_.SetSourceActive(source_->ID, active); }

void BeastClient::print(std::string_view line) const {
  if (options_.console) options_.console(line);
}

std::unique_ptr<BeastClient> NewBeastClient(std::shared_ptr<const merger::SourceConfig> source, merger::Merger& merger,
                                            ClientOptions options) {
  return std::make_unique<BeastClient>(std::move(source), merger, std::move(options));
}

}  // namespace corvane::client
