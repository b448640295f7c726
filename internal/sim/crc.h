// Mode S parity: the 24-bit CRC with generator 0x1FFF409 over all bytes of a
// reply but its last three.
#pragma once

#include <cstdint>
#include <span>

namespace corvane::sim {

// CRC of `bytes` (the reply without its parity field).
uint32_t Checksum(std::span<const uint8_t> bytes);

// Writes the parity of a 7- or 14-byte reply into its last three bytes:
// the CRC of the rest exclusive-or `overlay` (the address for DF0/4/5/16/20/21,
// the interrogator code for DF11, 0 for DF17/18).
void SetParity(std::span<uint8_t> reply, uint32_t overlay);

}  // namespace corvane::sim
