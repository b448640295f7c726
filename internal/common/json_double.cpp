// Shortest round-trip decimal digits of a double (Schubfach: Giulietti, "The
// Schubfach way to render doubles"), laid out as JSON wants them. About twice
// as fast as std::to_chars, which matters: coordinates, signal levels and
// distances are most of what the push writes.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "internal/common/json_writer.h"

namespace corvane::common {
namespace {

struct G {
  uint64_t hi, lo;
};
constexpr G kG[] = {
#include "internal/common/json_pow10_table.inc"
};
constexpr int kKMin = -324;
constexpr int kQMin = -1074;
constexpr uint64_t kCMin = uint64_t{1} << 52;
constexpr uint64_t kMask63 = (uint64_t{1} << 63) - 1;

uint64_t MulHigh(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
}
int Flog10Pow2(int e) { return static_cast<int>((static_cast<int64_t>(e) * 661971961083LL) >> 41); }
int Flog10ThreeQuartersPow2(int e) {
  return static_cast<int>((static_cast<int64_t>(e) * 661971961083LL - 274743187321LL) >> 41);
}
int Flog2Pow10(int e) { return static_cast<int>((static_cast<int64_t>(e) * 913124641741LL) >> 38); }

uint64_t RoundOdd(uint64_t g1, uint64_t g0, uint64_t cp) {
  const uint64_t x1 = MulHigh(g0, cp);
  const uint64_t y0 = g1 * cp;
  const uint64_t y1 = MulHigh(g1, cp);
  const uint64_t z = (y0 >> 1) + x1;
  const uint64_t vbp = y1 + (z >> 63);
  return vbp | (((z & kMask63) + kMask63) >> 63);
}

// v = f * 10^e with the fewest digits that still read back as v.
struct Decimal {
  uint64_t f;
  int e;
};

Decimal ToDecimal(int q, uint64_t c, int dk) {
  const uint64_t out = c & 1;
  const uint64_t cb = c << 2;
  const uint64_t cbr = cb + 2;
  uint64_t cbl;
  int k;
  if (c != kCMin || q == kQMin) {
    cbl = cb - 2;
    k = Flog10Pow2(q);
  } else {
    cbl = cb - 1;
    k = Flog10ThreeQuartersPow2(q);
  }
  const int h = q + Flog2Pow10(-k) + 2;
  const G& g = kG[k - kKMin];
  const uint64_t vb = RoundOdd(g.hi, g.lo, cb << h);
  const uint64_t vbl = RoundOdd(g.hi, g.lo, cbl << h);
  const uint64_t vbr = RoundOdd(g.hi, g.lo, cbr << h);

  const uint64_t s = vb >> 2;
  if (s >= 100) {
    const uint64_t sp10 = 10 * MulHigh(s, uint64_t{115292150460684698} << 4);
    const uint64_t tp10 = sp10 + 10;
    const bool upin = vbl + out <= sp10 << 2;
    const bool wpin = (tp10 << 2) + out <= vbr;
    if (upin != wpin) return {upin ? sp10 : tp10, k};
  }
  const uint64_t t = s + 1;
  const bool uin = vbl + out <= s << 2;
  const bool win = (t << 2) + out <= vbr;
  if (uin != win) return {uin ? s : t, k + dk};
  const int64_t cmp = static_cast<int64_t>(vb - ((s + t) << 1));
  return {cmp < 0 || (cmp == 0 && (s & 1) == 0) ? s : t, k + dk};
}

// Subnormals: Schubfach leaves some of them a digit longer than needed (it
// was made for a format that wants two digits), so they take the slow road.
Decimal ShortestSlow(double v) {
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  uint64_t f = 0;
  int fraction_digits = 0;
  bool after_point = false;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') {
      after_point = true;
      continue;
    }
    f = f * 10 + static_cast<uint64_t>(*p - '0');
    fraction_digits += after_point;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  return {f, exp - fraction_digits};
}

// Finite, positive v.
Decimal Shortest(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  const uint64_t t = bits & ((uint64_t{1} << 52) - 1);
  const int bq = static_cast<int>(bits >> 52) & 0x7FF;
  if (bq != 0) {
    const int mq = -kQMin + 1 - bq;
    const uint64_t c = kCMin | t;
    if (mq > 0 && mq < 53) {
      const uint64_t f = c >> mq;
      if (f << mq == c) return {f, 0};  // a whole number below 2^53
    }
    return ToDecimal(-mq, c, 0);
  }
  return ShortestSlow(v);
}

constexpr char kDigits2[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t kPow10[] = {1,
                               10,
                               100,
                               1000,
                               10000,
                               100000,
                               1000000,
                               10000000,
                               100000000,
                               1000000000,
                               10000000000,
                               100000000000,
                               1000000000000,
                               10000000000000,
                               100000000000000,
                               1000000000000000,
                               10000000000000000,
                               100000000000000000,
                               1000000000000000000};

// Number of decimal digits of f > 0.
int DigitCount(uint64_t f) {
  const int t = (64 - std::countl_zero(f)) * 1233 >> 12;
  return t + 1 - (f < kPow10[t]);
}

void Put4(char* p, uint32_t x) {
  std::memcpy(p, kDigits2 + 2 * (x / 100), 2);
  std::memcpy(p + 2, kDigits2 + 2 * (x % 100), 2);
}

void Put8(char* p, uint32_t x) {
  Put4(p, x / 10000);
  Put4(p + 4, x % 10000);
}

// f < 10^17 as 17 digits with leading zeros, in independent steps.
void Put17(char* p, uint64_t f) {
  const uint64_t hi = f / 100000000;
  const uint32_t lo = static_cast<uint32_t>(f - hi * 100000000);
  const uint32_t top = static_cast<uint32_t>(hi / 100000000);
  p[0] = static_cast<char>('0' + top);
  Put8(p + 1, static_cast<uint32_t>(hi - uint64_t{top} * 100000000));
  Put8(p + 9, lo);
}

}  // namespace

char* PutJsonDouble(char* q, double v) {
  if (std::signbit(v)) {
    *q++ = '-';
    v = -v;
  }
  if (v == 0) {
    *q++ = '0';
    return q;
  }
  // Whole values of moderate size: their integer digits.
  if (v < 1e15 && v == static_cast<double>(static_cast<int64_t>(v))) {
    return std::to_chars(q, q + 24, static_cast<int64_t>(v)).ptr;
  }
  Decimal dec = Shortest(v);
  while (dec.f % 10 == 0) {
    dec.f /= 10;
    dec.e++;
  }
  // Fixed-size copies below may carry junk past the digits; the caller's
  // room of 64 bytes covers it and the returned end excludes it.
  char buf[48];
  Put17(buf, dec.f);
  const int nd = DigitCount(dec.f);
  const char* digits = buf + 17 - nd;
  const int exp = dec.e + nd - 1;  // v = d.ddd * 10^exp

  if (v < 1e-6 || v >= 1e21) {
    *q++ = digits[0];
    if (nd > 1) {
      *q++ = '.';
      std::memcpy(q, digits + 1, 24);
      q += nd - 1;
    }
    *q++ = 'e';
    *q++ = exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a >= 100) *q++ = static_cast<char>('0' + a / 100);
    if (a >= 10) *q++ = static_cast<char>('0' + a / 10 % 10);
    *q++ = static_cast<char>('0' + a % 10);
    return q;
  }
  if (exp < 0) {
    std::memcpy(q, "0.00000", 8);
    q += 1 - exp;
    std::memcpy(q, digits, 24);
    return q + nd;
  }
  if (exp >= nd - 1) {
    std::memcpy(q, digits, 24);
    q += nd;
    std::memset(q, '0', 24);
    return q + (exp - (nd - 1));
  }
  std::memcpy(q, digits, 24);
  q += exp + 1;
  *q = '.';
  std::memcpy(q + 1, digits + exp + 1, 24);
  return q + 1 + (nd - exp - 1);
}

}  // namespace corvane::common
