#include "internal/modes/fields.h"

namespace corvane::modes {
namespace {

constexpr int64_t kMaxAltitude = 60000;

constexpr uint32_t bit(uint32_t code, int n) { return (code >> n) & 1; }

// Reflected binary (Gray) code to plain binary.
constexpr uint32_t grayToBinary(uint32_t gray) {
  uint32_t bin = gray;
  for (uint32_t shift = gray >> 1; shift != 0; shift >>= 1) bin ^= shift;
  return bin;
}

// Gillham 100-foot code. The D, A and B bits form a reflected binary count
// of 500-foot bands; C1 C2 C4 count 100-foot steps 1..5 within a band,
// running backwards in odd bands. D1 is not sent (Q sits in its place).
int64_t decodeGillham(uint32_t code) {
  const uint32_t c1 = bit(code, 12), a1 = bit(code, 11), c2 = bit(code, 10);
  const uint32_t a2 = bit(code, 9), c4 = bit(code, 8), a4 = bit(code, 7);
  const uint32_t b1 = bit(code, 5), b2 = bit(code, 3), d2 = bit(code, 2);
  const uint32_t b4 = bit(code, 1), d4 = bit(code, 0);
  if (bit(code, 6)) return 0;  // M set: a metric altitude, not a Gillham code

  const uint32_t gray500 = (d2 << 7) | (d4 << 6) | (a1 << 5) | (a2 << 4) | (a4 << 3) | (b1 << 2) | (b2 << 1) | b4;
  const uint32_t bands = grayToBinary(gray500);

  // C1 C2 C4 of the five steps: 001 011 010 110 100; the other three are invalid.
  int64_t steps;
  switch ((c1 << 2) | (c2 << 1) | c4) {
    case 0b001: steps = 1; break;
    case 0b011: steps = 2; break;
    case 0b010: steps = 3; break;
    case 0b110: steps = 4; break;
    case 0b100: steps = 5; break;
    default: return 0;
  }
  if (bands & 1) steps = 6 - steps;
  return int64_t{bands} * 500 + steps * 100 - 1300;
}

}  // namespace

int64_t decodeAltitudeBits(uint32_t code13) {
  code13 &= 0x1FFF;
  if (code13 == 0) return 0;
  int64_t feet;
  if (code13 & 0x10) {  // Q: 25-foot steps
    const uint32_t n = ((code13 & 0x1F80) >> 2) | ((code13 & 0x20) >> 1) | (code13 & 0xF);
    feet = 25 * int64_t{n} - 1000;
  } else {
    feet = decodeGillham(code13);
  }
  return feet > kMaxAltitude ? 0 : feet;
}

std::string decodeSquawk(std::span<const uint8_t> payload) {
  // C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4, most significant first.
  const uint32_t id = surveillanceCode13(payload);
  const uint32_t a = (bit(id, 7) << 2) | (bit(id, 9) << 1) | bit(id, 11);
  const uint32_t b = (bit(id, 1) << 2) | (bit(id, 3) << 1) | bit(id, 5);
  const uint32_t c = (bit(id, 8) << 2) | (bit(id, 10) << 1) | bit(id, 12);
  const uint32_t d = (bit(id, 0) << 2) | (bit(id, 2) << 1) | bit(id, 4);
  // Four octal digits without a formatting call: the record's text fits SSO.
  std::string out(4, '0');
  out[0] = static_cast<char>('0' + a);
  out[1] = static_cast<char>('0' + b);
  out[2] = static_cast<char>('0' + c);
  out[3] = static_cast<char>('0' + d);
  return out;
}

void decodeFlightStatus(std::span<const uint8_t> payload, Aircraft& ac) {
  const uint32_t fs = payload[0] & 0x07;
  if (fs > 5) return;  // reserved, not assigned
  if (fs <= 3) {
    ac.GroundKnown = true;
    ac.OnGround = fs == 1 || fs == 3;
  }
  ac.StatusKnown = true;
  ac.Alert = fs >= 2 && fs <= 4;
  ac.SPI = fs == 4 || fs == 5;
}

void decodeCapability(std::span<const uint8_t> payload, Aircraft& ac) {
  const uint32_t ca = payload[0] & 0x07;
  if (ca != 4 && ca != 5) return;
  ac.GroundKnown = true;
  ac.OnGround = ca == 4;
}

}  // namespace corvane::modes
