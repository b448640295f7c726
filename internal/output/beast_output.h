// BeastOutput: sends every merged Mode S frame, from all receivers, to every
// client connected to its TCP port, in Beast form with the frame's own
// timestamp and signal byte.
//
// Clients never slow the receivers or each other: Publish encodes a batch
// once and appends the shared bytes to each client's own bounded queue; each
// client's writes go out from its queue in batches on an I/O thread. A client
// whose queue would overflow, or whose write has not finished within the
// write time-out, is dropped. What a client sends is read and thrown away,
// up to kMaxClientBytes in all: a client that keeps talking is closed, so a
// flood of bytes costs nothing more than its connection.
//
//   output::BeastOutput out(30005);
//   if (common::Error err = out.Start()) ...;   // listening on every interface
//   clientOptions.frames = &out;                 // the clients publish into it
//   ...
//   out.Stop();                                  // after the clients have stopped
//
// This header is free of Boost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/beast/message.h"
#include "internal/client/frame_sink.h"
#include "internal/common/error.h"

namespace corvane::output {

// Bytes a client may have waiting; about four seconds of a very busy
// multi-receiver feed.
inline constexpr size_t kMaxQueuedBytes = 1 << 20;
// A write that takes longer than this drops the client.
inline constexpr std::chrono::milliseconds kWriteTimeout{10000};
// Bytes a client may send over its connection's life. A Beast client has
// nothing to say but the odd setting command of a few bytes.
inline constexpr size_t kMaxClientBytes = 64 * 1024;

struct BeastOutputOptions {
  size_t maxQueuedBytes = kMaxQueuedBytes;
  std::chrono::milliseconds writeTimeout = kWriteTimeout;
  // Kernel send buffer of each client socket in bytes; 0 leaves the system's.
  int sendBuffer = 0;
  // Listen on 127.0.0.1 only instead of every interface (tests).
  bool loopbackOnly = false;
  // The host to listen on (a name or an address); "" every interface.
  std::string host;
  size_t maxClientBytes = kMaxClientBytes;
};

struct BeastOutputStats {
  uint64_t clients = 0;          // connected now
  uint64_t accepted = 0;         // connections taken since Start
  uint64_t droppedSlow = 0;      // dropped for a full queue or a stalled write
  uint64_t droppedChatty = 0;    // closed for sending more than they may
  uint64_t framesPublished = 0;  // frames handed to Publish
  uint64_t bytesSent = 0;        // bytes written, over all clients
};

class OutputListener;

class BeastOutput final : public client::FrameSink {
 public:
  // Opens nothing and starts nothing.
  explicit BeastOutput(int port, BeastOutputOptions options = {});
  // Stops.
  ~BeastOutput() override;
  BeastOutput(const BeastOutput&) = delete;
  BeastOutput& operator=(const BeastOutput&) = delete;

  // Listens and starts the I/O thread; the listening error at once when the
  // port cannot be opened. Called once.
  common::Error Start();
  // The bound port once Start succeeded (useful with port 0).
  uint16_t port() const;
  // Closes the listening socket and every client and joins the I/O thread.
  // Safe to call more than once and without Start.
  void Stop();

  // Thread-safe and non-blocking: queues the frames for every client.
  void Publish(std::span<const beast::Message* const> frames) override;

  BeastOutputStats Stats() const;

 private:
  std::unique_ptr<OutputListener> listener_;
  std::atomic<uint64_t> frames_published_{0};
};

}  // namespace corvane::output
