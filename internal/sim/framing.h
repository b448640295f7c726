// Beast output framing: 0x1A, type, 48-bit timestamp, signal byte, payload,
// with every 0x1A inside the fields doubled.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/beast/message.h"

namespace corvane::sim {

// Ticks of the receiver clock per second.
inline constexpr uint64_t kTicksPerSecond = 12'000'000;
inline constexpr uint64_t kTimestampMask = (uint64_t{1} << 48) - 1;

// The Beast frame type for a payload of that length ('1', '2' or '3').
uint8_t FrameType(size_t payload_size);

// Appends one escaped frame to `out`.
void AppendFrame(std::string& out, uint8_t type, uint64_t timestamp, uint8_t signal, std::span<const uint8_t> payload);
inline void AppendFrame(std::string& out, const beast::Message& m) {
  AppendFrame(out, m.Type, m.Timestamp, m.Signal, m.Data);
}

// Signal byte for a received power relative to full scale (1.0 = 0 dBFS):
// 255 × sqrt(power), at least 1 (0 means "no level").
uint8_t SignalByte(double power);

}  // namespace corvane::sim
