// Mode S parity: the 24-bit CRC with generator 0x1FFF409 over every byte of
// a reply but its last three. The CRC is linear, so each byte's share depends
// only on its value and its distance from the end: one table per distance
// makes the lookups of a reply independent of each other instead of a chain
// of one per byte. The decoder checks
// it and the simulator writes it; both sit above this layer, so it lives here
// beside the frames. The table is built at compile time and shared read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::beast {

inline constexpr uint32_t kCrcGenerator = 0x1FFF409;

inline constexpr std::array<uint32_t, 256> kCrcTable = [] {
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

// The bytes a long reply's CRC covers: the most the distance tables serve.
inline constexpr size_t kCrcTableSpan = 11;

// kCrcByDistance[k][v]: the CRC of byte v followed by k zero bytes.
inline constexpr std::array<std::array<uint32_t, 256>, kCrcTableSpan> kCrcByDistance = [] {
  std::array<std::array<uint32_t, 256>, kCrcTableSpan> t{};
  t[0] = kCrcTable;
  for (size_t k = 1; k < kCrcTableSpan; ++k) {
    for (size_t v = 0; v < 256; ++v) {
      const uint32_t c = t[k - 1][v];
      t[k][v] = ((c << 8) ^ kCrcTable[(c >> 16) & 0xFF]) & 0xFFFFFF;
    }
  }
  return t;
}();

// CRC over all of `bytes` (for a frame: every byte before its 3 parity bytes).
inline constexpr uint32_t ModeSChecksum(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  uint32_t c = 0;
  if (n <= kCrcTableSpan) {
    for (size_t i = 0; i < n; ++i) c ^= kCrcByDistance[n - 1 - i][bytes[i]];
    return c;
  }
  for (uint8_t b : bytes) {
    c = ((c << 8) ^ kCrcTable[b ^ ((c >> 16) & 0xFF)]) & 0xFFFFFF;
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

// Writes the parity of a 7- or 14-byte reply into its last three bytes: the
// CRC of the rest exclusive-or `overlay` (the address for DF0/4/5/16/20/21,
// the interrogator code for DF11, 0 for DF17/18).
inline constexpr void SetParity(std::span<uint8_t> reply, uint32_t overlay) {
  const size_t n = reply.size();
  const uint32_t p = (ModeSChecksum(reply.first(n - 3)) ^ overlay) & 0xFFFFFF;
  reply[n - 3] = static_cast<uint8_t>(p >> 16);
  reply[n - 2] = static_cast<uint8_t>(p >> 8);
  reply[n - 1] = static_cast<uint8_t>(p);
}

}  // namespace corvane::beast
