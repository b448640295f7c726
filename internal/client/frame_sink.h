// FrameSink: where a client also hands the frames it has merged, for sending
// them on (the Beast output). Publish runs on the client's processor thread,
// once per batch, after the batch's records reached the merger; it must not
// block. The pointers are valid for the call only.
#pragma once

#include <span>

#include "internal/beast/message.h"

namespace corvane::client {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void Publish(std::span<const beast::Message* const> frames) = 0;
};

}  // namespace corvane::client
