/*
 * Computes the 24-bit CRC one byte at a time from a 256-entry table built at compile time, then
 * stores it, combined with an overlay, in a reply's last three bytes, high byte first.
 */
#include "internal/sim/crc.h"

#include <array>

namespace corvane::sim {
namespace {

constexpr uint32_t kGenerator = 0x1FFF409;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 16;
    for (int bit = 0; bit < 8; ++bit) {
      // The generator's own bit 24 cancels the bit shifted out of the 24-bit remainder.
      c = (c & 0x800000) ? (c << 1) ^ kGenerator : c << 1;
    }
    table[i] = c & 0xFFFFFF;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t Checksum(std::span<const uint8_t> bytes) {
  uint32_t c = 0;
  for (uint8_t b : bytes) c = ((c << 8) ^ kTable[b ^ ((c >> 16) & 0xFF)]) & 0xFFFFFF;
  return c;
}

void SetParity(std::span<uint8_t> reply, uint32_t overlay) {
  const size_t n = reply.size();
  // The reply needs at least three bytes, as n - 3 is unsigned and would wrap.
  const uint32_t p = (Checksum(reply.first(n - 3)) ^ overlay) & 0xFFFFFF;
  reply[n - 3] = static_cast<uint8_t>(p >> 16);
  reply[n - 2] = static_cast<uint8_t>(p >> 8);
  reply[n - 1] = static_cast<uint8_t>(p);
}

}  // namespace corvane::sim
