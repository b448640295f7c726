// Field codes of Mode S replies and ADS-B messages: altitude, identity
// (squawk), callsign characters and surface movement.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::sim {

// 13-bit altitude code (AC field of DF0/4/16/20) in 25-foot steps (Q bit set,
// M bit clear). Altitudes are clamped to -1000..50175 ft.
uint16_t AltitudeCode13(int altitude_ft);
// 12-bit altitude field of airborne position squitters (the 13-bit code
// without its M bit).
uint16_t AltitudeCode12(int altitude_ft);
// The altitude a decoder reads back from either code.
int QuantizeAltitude(int altitude_ft);

// 13-bit identity code (ID field of DF5/21, mode A code of TC 28) from a
// squawk given as its four octal digits (7700 = 07700 = 0xFC0).
uint16_t SquawkCode13(uint16_t squawk_octal);
// Parses "7700" into 07700; false when not four octal digits.
bool ParseSquawk(std::string_view text, uint16_t* squawk_octal);

// 6-bit character code of the identification alphabet: A-Z, 0-9, blank.
// Anything else becomes a blank.
uint8_t CallsignCharCode(char c);

// 7-bit movement code of surface positions for a ground speed in knots;
// 1 means stopped.
uint8_t MovementCode(double knots);
// The knots a movement code stands for (0 for "no information").
double MovementSpeed(uint8_t code);

}  // namespace corvane::sim
