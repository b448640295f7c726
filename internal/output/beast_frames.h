// Beast framing for sending frames on: 0x1A, the type, the 48-bit timestamp
// (big-endian), the signal byte and the payload, with every 0x1A inside the
// frame doubled.
#pragma once

#include <span>
#include <string>

#include "internal/beast/message.h"

namespace corvane::output {

// Longest escaped frame: every byte after the marker doubled.
inline constexpr size_t kMaxBeastFrame = 1 + 2 * (1 + 6 + 1 + beast::Payload::kMaxSize);

// Appends `m` as one escaped frame.
void AppendBeastFrame(std::string& out, const beast::Message& m);
// Appends every frame of `frames` in order.
void AppendBeastFrames(std::string& out, std::span<const beast::Message* const> frames);

}  // namespace corvane::output
