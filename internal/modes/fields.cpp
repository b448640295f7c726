#include "internal/modes/fields.h"

#include "internal/modes/bits.h"

namespace corvane::modes {
namespace {

constexpr int64_t kMaxAltitude = 60000;

// Bits first..last of a 13-bit altitude code, numbered as the reply numbers
// the AC field it came from (bits 20..32).
constexpr uint32_t codeBits(uint32_t code13, int first, int last) {
  return (code13 >> (32 - last)) & ((1u << (last - first + 1)) - 1);
}
constexpr uint32_t codeBit(uint32_t code13, int n) { return codeBits(code13, n, n); }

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
  const uint32_t c1 = codeBit(code, 20), a1 = codeBit(code, 21), c2 = codeBit(code, 22);
  const uint32_t a2 = codeBit(code, 23), c4 = codeBit(code, 24), a4 = codeBit(code, 25);
  const uint32_t b1 = codeBit(code, 27), b2 = codeBit(code, 29), d2 = codeBit(code, 30);
  const uint32_t b4 = codeBit(code, 31), d4 = codeBit(code, 32);
  if (codeBit(code, 26)) return 0;  // M set: a metric altitude, not a Gillham code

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
  if (codeBit(code13, 28)) {  // Q: 25-foot steps in the bits around M and Q
    const uint32_t n = (codeBits(code13, 20, 25) << 5) | (codeBit(code13, 27) << 4) | codeBits(code13, 29, 32);
    feet = 25 * int64_t{n} - 1000;
  } else {
    feet = decodeGillham(code13);
  }
  return feet > kMaxAltitude ? 0 : feet;
}

std::string decodeSquawk(std::span<const uint8_t> payload) {
  // The ID field, bits 20..32: C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4.
  auto digit = [payload](int bit1, int bit2, int bit4) {
    return (bits(payload, bit4, bit4) << 2) | (bits(payload, bit2, bit2) << 1) | bits(payload, bit1, bit1);
  };
  const uint32_t a = digit(21, 23, 25);
  const uint32_t b = digit(27, 29, 31);
  const uint32_t c = digit(20, 22, 24);
  const uint32_t d = digit(28, 30, 32);
  // Four octal digits without a formatting call: the record's text fits SSO.
  std::string out(4, '0');
  out[0] = static_cast<char>('0' + a);
  out[1] = static_cast<char>('0' + b);
  out[2] = static_cast<char>('0' + c);
  out[3] = static_cast<char>('0' + d);
  return out;
}

void decodeFlightStatus(std::span<const uint8_t> payload, Aircraft& ac) {
  const uint32_t fs = bits(payload, 6, 8);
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
  const uint32_t ca = bits(payload, 6, 8);
  if (ca != 4 && ca != 5) return;
  ac.GroundKnown = true;
  ac.OnGround = ca == 4;
}

}  // namespace corvane::modes
