#include "internal/sim/codes.h"

#include <algorithm>
#include <cmath>

namespace corvane::sim {
namespace {

int AltitudeSteps(int altitude_ft) {
  const int n = static_cast<int>(std::lround((altitude_ft + 1000) / 25.0));
  return std::clamp(n, 0, 2047);  // 11 bits
}

}  // namespace

uint16_t AltitudeCode13(int altitude_ft) {
  const unsigned n = AltitudeSteps(altitude_ft);
  return static_cast<uint16_t>(((n & 0x7E0) << 2) |  // N bits 10-5 -> code bits 12-7
                               ((n & 0x010) << 1) |  // N bit 4 -> code bit 5
                               0x010 |               // Q bit (bit 4); M bit (bit 6) clear
                               (n & 0x00F));         // N bits 3-0 -> code bits 3-0
}

uint16_t AltitudeCode12(int altitude_ft) {
  const unsigned n = AltitudeSteps(altitude_ft);
  return static_cast<uint16_t>(((n & 0x7F0) << 1) |  // N bits 10-4 -> field bits 11-5
                               0x010 |               // Q bit (bit 4)
                               (n & 0x00F));         // N bits 3-0 -> field bits 3-0
}

int QuantizeAltitude(int altitude_ft) { return AltitudeSteps(altitude_ft) * 25 - 1000; }

uint16_t SquawkCode13(uint16_t squawk_octal) {
  const unsigned a = (squawk_octal >> 9) & 7, b = (squawk_octal >> 6) & 7;
  const unsigned c = (squawk_octal >> 3) & 7, d = squawk_octal & 7;
  auto bit = [](unsigned digit, unsigned weight) { return (digit & weight) ? 1u : 0u; };
  // From the most significant bit: C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4.
  return static_cast<uint16_t>(bit(c, 1) << 12 | bit(a, 1) << 11 | bit(c, 2) << 10 | bit(a, 2) << 9 | bit(c, 4) << 8 |
                               bit(a, 4) << 7 | bit(b, 1) << 5 | bit(d, 1) << 4 | bit(b, 2) << 3 | bit(d, 2) << 2 |
                               bit(b, 4) << 1 | bit(d, 4));
}

bool ParseSquawk(std::string_view text, uint16_t* squawk_octal) {
  if (text.size() != 4) return false;
  uint16_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '7') return false;
    v = static_cast<uint16_t>(v << 3 | (ch - '0'));
  }
  *squawk_octal = v;
  return true;
}

uint8_t CallsignCharCode(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A' + 1);
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 1);
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 48);
  return 32;
}

double MovementSpeed(uint8_t m) {
  if (m >= 2 && m <= 8) return 0.125 + 0.125 * (m - 2);
  if (m >= 9 && m <= 12) return 1 + 0.25 * (m - 9);
  if (m >= 13 && m <= 38) return 2 + 0.5 * (m - 13);
  if (m >= 39 && m <= 93) return 15 + (m - 39);
  if (m >= 94 && m <= 108) return 70 + 2 * (m - 94);
  if (m >= 109 && m <= 123) return 100 + 5 * (m - 109);
  if (m == 124) return 175;
  return 0;
}

uint8_t MovementCode(double knots) {
  if (knots < 0.0625) return 1;
  if (knots >= 175) return 124;
  // The code whose speed lies nearest; codes 2..124 rise monotonically.
  uint8_t best = 2;
  for (uint8_t m = 2; m <= 124; ++m) {
    if (std::fabs(MovementSpeed(m) - knots) < std::fabs(MovementSpeed(best) - knots)) best = m;
  }
  return best;
}

}  // namespace corvane::sim
