// Surveillance reply fields: the 13-bit altitude code and the identity code.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/modes/aircraft.h"
#include "internal/modes/bits.h"

namespace corvane::modes {

// Feet from a 13-bit altitude code (C1 A1 C2 A2 C4 A4 M B1 Q B2 D2 B4 D4, most
// significant first): 25-foot steps when Q is set, 100-foot Gillham otherwise.
// 0 for a zero code, an invalid Gillham code, or anything above 60000 ft.
int64_t decodeAltitudeBits(uint32_t code13);

// The 12-bit altitude of airborne position squitters widened to the 13-bit
// form by inserting M = 0 at bit 6.
constexpr uint32_t widenAltitude12(uint32_t code12) { return ((code12 & 0xFC0) << 1) | (code12 & 0x3F); }

// The identity code (ID, bits 20..32) as four octal digits ("7700").
std::string decodeSquawk(std::span<const uint8_t> payload);

// Bits 20..32: the AC or ID field of DF 4/5/20/21.
constexpr uint32_t surveillanceCode13(std::span<const uint8_t> payload) { return bits(payload, 20, 32); }

// The flight status (FS, bits 6..8) of DF4/5/20/21: 0 airborne, 1 on the
// ground, 2 and 3 the same with an alert, 4 alert and SPI, 5 SPI, the last two
// without saying air or ground. Sets OnGround, Alert and SPI with what it says.
void decodeFlightStatus(std::span<const uint8_t> payload, Aircraft& ac);

// The capability (CA, bits 6..8) of DF11/17: 4 on the ground, 5 airborne;
// the other codes say neither.
void decodeCapability(std::span<const uint8_t> payload, Aircraft& ac);

}  // namespace corvane::modes
