/*
 * Leaves sockets and client queues to an OutputListener; Publish counts a batch, encodes it once
 * and hands the shared string to Broadcast.
 */
#include "internal/output/beast_output.h"

#include <string>
#include <utility>

#include "internal/output/beast_frames.h"
#include "internal/output/listener.h"

namespace corvane::output {

BeastOutput::BeastOutput(int port, BeastOutputOptions options)
    : listener_(std::make_unique<OutputListener>("beast output", options.host, port, options)) {}

BeastOutput::~BeastOutput() { Stop(); }

common::Error BeastOutput::Start() { return listener_->Start(); }

uint16_t BeastOutput::port() const { return listener_->port(); }

void BeastOutput::Stop() { listener_->Stop(); }

void BeastOutput::Publish(std::span<const beast::Message* const> frames) {
  if (frames.empty()) return;
  // Counted before the client check, so frames published with nobody connected are included.
  // Relaxed order is enough for a plain counter.
  frames_published_.fetch_add(frames.size(), std::memory_order_relaxed);
  if (!listener_->HasClients()) return;  // nobody to encode for
  auto bytes = std::make_shared<std::string>();
  AppendBeastFrames(*bytes, frames);
  listener_->Broadcast(std::move(bytes));
}

BeastOutputStats BeastOutput::Stats() const {
  // The listener fills in the connection figures; the frame count is kept here.
  BeastOutputStats st = listener_->Stats();
  st.framesPublished = frames_published_.load(std::memory_order_relaxed);
  return st;
}

}  // namespace corvane::output
