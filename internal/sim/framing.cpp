/*
 * Builds escaped Beast frames and the type and signal bytes that go into them.
 */
#include "internal/sim/framing.h"

#include <algorithm>
#include <cmath>

namespace corvane::sim {

uint8_t FrameType(size_t payload_size) {
  if (payload_size == 2) return beast::kTypeModeAC;
  if (payload_size == 7) return beast::kTypeModeSShort;
  return beast::kTypeModeSLong;
}

void AppendFrame(std::string& out, uint8_t type, uint64_t timestamp, uint8_t signal, std::span<const uint8_t> payload) {
  auto put = [&out](uint8_t b) {
    out.push_back(static_cast<char>(b));
    // A lone 0x1A marks a frame start, so a field byte of 0x1A goes out twice.
    if (b == 0x1A) out.push_back(static_cast<char>(b));
  };
  out.push_back(0x1A);
  out.push_back(static_cast<char>(type));
  // Six bytes, highest first; bits above 48 are dropped.
  for (int shift = 40; shift >= 0; shift -= 8) put(static_cast<uint8_t>(timestamp >> shift));
  put(signal);
  for (uint8_t b : payload) put(b);
}

uint8_t SignalByte(double power) {
  const double b = 255.0 * std::sqrt(std::max(power, 0.0));
  // Power 0.25 gives 127.5, rounded to 128.
  return static_cast<uint8_t>(std::clamp(std::lround(b), 1L, 255L));
}

}  // namespace corvane::sim
