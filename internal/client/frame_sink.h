// FrameSink: where a client also hands the frames it has merged, for sending
// them on (the Beast output). Publish runs on the thread that decoded the
// batch (the client's reader or processor, one at a time), once per batch,
// after the batch's records reached the merger; it must not block. The
// pointers are valid for the call only.
#pragma once

#include <span>

#include "internal/beast/message.h"
#include "internal/modes/aircraft.h"

namespace corvane::client {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void Publish(std::span<const beast::Message* const> frames) = 0;
};

// One merged frame with the record it decoded to.
struct MergedFrame {
  const beast::Message* message;
  const modes::Aircraft* record;
};

// Where a client also hands each merged frame with its record (the
// BaseStation output). PublishRecords runs on the decoding thread once per
// run of records, just before the run goes to the merger (which takes the
// records over); it must not block. The pointers are valid for the call only.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void PublishRecords(std::span<const MergedFrame> frames) = 0;
};

}  // namespace corvane::client
