/*
 * Turns runs of merged frames into BaseStation text and hands it to a listener that serves the
 * connected clients. PublishRecords counts the frames, formats the run into one string and
 * broadcasts that string as shared text. Starting, stopping and the port are forwarded to the
 * listener.
 */
#include "internal/output/sbs_output.h"

#include <utility>

#include "internal/output/listener.h"
#include "internal/output/sbs_lines.h"

namespace corvane::output {

SbsOutput::SbsOutput(std::string host, int port, SbsOutputOptions options)
    : listener_(std::make_unique<OutputListener>("sbs output", std::move(host), port, options)) {}

SbsOutput::~SbsOutput() { Stop(); }

common::Error SbsOutput::Start() { return listener_->Start(); }

uint16_t SbsOutput::port() const { return listener_->port(); }

void SbsOutput::Stop() { listener_->Stop(); }

void SbsOutput::PublishRecords(std::span<const client::MergedFrame> frames) {
  if (frames.empty()) return;
  // Counted before the client check, so frames published while nobody is connected count too.
  frames_published_.fetch_add(frames.size(), std::memory_order_relaxed);
  if (!listener_->HasClients()) return;  // nobody to format for
  // Each processor thread formats its own runs.
  thread_local SbsClock clock;
  auto text = std::make_shared<std::string>();
  text->reserve(frames.size() * 100);
  const common::WallClock::time_point logged = common::WallClock::now();
  for (const client::MergedFrame& f : frames) {
    AppendSbsLine(*text, f.message->Data, *f.record, f.message->ReceivedAt.wall, logged, clock);
  }
  // Some frames have no line, so a run of them can leave the text empty.
  if (text->empty()) return;
  listener_->Broadcast(std::move(text));
}

SbsOutputStats SbsOutput::Stats() const {
  SbsOutputStats st = listener_->Stats();
  st.framesPublished = frames_published_.load(std::memory_order_relaxed);
  return st;
}

}  // namespace corvane::output
