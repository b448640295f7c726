// SbsOutput: writes every merged frame, from all receivers, as a BaseStation
// "MSG" line (sbs_lines.h) to every client connected to its TCP port.
//
// The same bounds as the Beast output: PublishRecords formats a run of lines
// once and appends the shared text to each client's own bounded queue; a
// client whose queue would overflow, or whose write stalls past the write
// time-out, is dropped without slowing the others. What a client sends is
// read and thrown away.
//
//   output::SbsOutput sbs("", 30003);            // "" listens on every interface
//   if (common::Error err = sbs.Start()) ...;
//   clientOptions.records = &sbs;                // the clients publish into it
//   ...
//   sbs.Stop();                                  // after the clients have stopped
//
// This header is free of Boost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/client/frame_sink.h"
#include "internal/common/error.h"
#include "internal/output/beast_output.h"

namespace corvane::output {

// Per-client bounds and counters are those of the Beast output.
using SbsOutputOptions = BeastOutputOptions;
using SbsOutputStats = BeastOutputStats;  // framesPublished counts merged frames handed in

class SbsOutput final : public client::RecordSink {
 public:
  // Listens on `host` (a name or address; empty: every interface) and
  // `port` once started. Opens nothing and starts nothing.
  SbsOutput(std::string host, int port, SbsOutputOptions options = {});
  ~SbsOutput() override;
  SbsOutput(const SbsOutput&) = delete;
  SbsOutput& operator=(const SbsOutput&) = delete;

  // Listens and starts the I/O thread; the listening error at once. Called once.
  common::Error Start();
  // The bound port once Start succeeded (useful with port 0).
  uint16_t port() const;
  // Closes the listening socket and every client and joins the I/O thread.
  void Stop();

  // Thread-safe and non-blocking: queues the frames' lines for every client.
  void PublishRecords(std::span<const client::MergedFrame> frames) override;

  SbsOutputStats Stats() const;

 private:
  std::unique_ptr<OutputListener> listener_;
  std::atomic<uint64_t> frames_published_{0};
};

}  // namespace corvane::output
