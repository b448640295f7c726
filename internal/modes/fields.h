// Surveillance reply fields: the 13-bit altitude code and the identity code.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvane::modes {

// Feet from a 13-bit altitude code (C1 A1 C2 A2 C4 A4 M B1 Q B2 D2 B4 D4, most
// significant first): 25-foot steps when Q is set, 100-foot Gillham otherwise.
// 0 for a zero code, an invalid Gillham code, or anything above 60000 ft.
int64_t decodeAltitudeBits(uint32_t code13);

// The 12-bit altitude of airborne position squitters widened to the 13-bit
// form by inserting M = 0 at bit 6.
constexpr uint32_t widenAltitude12(uint32_t code12) { return ((code12 & 0xFC0) << 1) | (code12 & 0x3F); }

// The identity code of payload bytes 2..3 as four octal digits ("7700").
std::string decodeSquawk(std::span<const uint8_t> payload);

// The low 13 bits of payload bytes 2..3: the AC or ID field of DF 4/5/20/21.
constexpr uint32_t surveillanceCode13(std::span<const uint8_t> payload) {
  return ((uint32_t{payload[2]} << 8) | payload[3]) & 0x1FFF;
}

}  // namespace corvane::modes
