// Mode S parity: the 24-bit CRC with generator 0x1FFF409, one table lookup
// per byte. The table is built at compile time and shared read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::modes {

inline constexpr uint32_t kCrcGenerator = 0x1FFF409;

inline constexpr std::array<uint32_t, 256> crcTable = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 16;
    for (int k = 0; k < 8; ++k) {
      const bool top = (c & 0x800000) != 0;  // bit 23 before the shift
      c <<= 1;
      if (top) c ^= kCrcGenerator;
    }
    table[i] = c & 0xFFFFFF;
  }
  return table;
}();

// CRC over all of `bytes` (for a frame: every byte before its 3 parity bytes).
inline constexpr uint32_t ModeSChecksum(std::span<const uint8_t> bytes) {
  uint32_t c = 0;
  for (uint8_t b : bytes) {
    c = ((c << 8) ^ crcTable[b ^ ((c >> 16) & 0xFF)]) & 0xFFFFFF;
  }
  return c;
}

// The parity field of a frame: its last 3 bytes, big-endian.
inline constexpr uint32_t ParityField(std::span<const uint8_t> frame) {
  const size_t n = frame.size();
  return (uint32_t{frame[n - 3]} << 16) | (uint32_t{frame[n - 2]} << 8) | frame[n - 1];
}

// CRC of the frame's leading bytes exclusive-or its parity field: 0 for a clean
// frame, the address for formats whose parity is overlaid with it.
inline constexpr uint32_t ParityResidual(std::span<const uint8_t> frame) {
  return ModeSChecksum(frame.first(frame.size() - 3)) ^ ParityField(frame);
}

}  // namespace corvane::modes
