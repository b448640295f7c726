// Bit fields as the standard's tables number them: bit 1 is the most
// significant bit of the first byte, and a field runs from its first to its
// last bit, both counted. The tables number the bits of a whole reply (DF is
// bits 1..5, the address 9..32) or of its message field ME alone (the type
// code is ME bits 1..5), so the extended squitter decoders read
// `bits(me, 9, 20)` with `me` = MeField(frame).
//
// With constant bit numbers the loop unrolls to the shifts and masks one
// would write by hand: the decoders pay nothing for reading like the tables.
#pragma once

#include <cstdint>
#include <span>

namespace corvane::modes {

// Bits first..last (1-based, at most 32 of them) of `bytes` as a number, most
// significant first. `bytes` must hold bit `last`.
constexpr uint32_t bits(std::span<const uint8_t> bytes, int first, int last) {
  uint64_t v = 0;
  for (int i = (first - 1) / 8; i <= (last - 1) / 8; ++i) v = (v << 8) | bytes[i];
  const int below = 7 - (last - 1) % 8;  // bits after `last` in its byte
  return static_cast<uint32_t>((v >> below) & ((uint64_t{1} << (last - first + 1)) - 1));
}

// Whether bit `n` of `bytes` is set.
constexpr bool bit(std::span<const uint8_t> bytes, int n) { return bits(bytes, n, n) != 0; }

// The message field ME of an extended squitter (DF17/18): its 56 bits are
// bytes 4..10 of the 14-byte frame.
constexpr std::span<const uint8_t> MeField(std::span<const uint8_t> frame) { return frame.subspan(4, 7); }

}  // namespace corvane::modes
