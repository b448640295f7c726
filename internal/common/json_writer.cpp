#include "internal/common/json_writer.h"

#include <time.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace corvane::common {
namespace {

// 0: copied as is; 1: ASCII that needs an escape; 2: first byte of a
// multi-byte sequence (validated).
constexpr auto kClass = [] {
  struct Table {
    unsigned char v[256];
  } t{};
  for (int c = 0; c < 0x20; ++c) t.v[c] = 1;
  t.v[static_cast<unsigned char>('"')] = 1;
  t.v[static_cast<unsigned char>('\\')] = 1;
  t.v[static_cast<unsigned char>('<')] = 1;
  t.v[static_cast<unsigned char>('>')] = 1;
  t.v[static_cast<unsigned char>('&')] = 1;
  for (int c = 0x80; c < 0x100; ++c) t.v[c] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  char b[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  out.append(b, 6);
}

// Length of the valid UTF-8 sequence at p (p[0] >= 0x80), or 0 when invalid.
size_t ValidSequence(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) { return i < n && p[i] >= lo && p[i] <= hi; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

char* Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// UTC offset of the local zone at `secs`, in seconds.
long LocalOffset(int64_t secs) {
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// "YYYY-MM-DDTHH:MM:" of the local minute that starts at local second `local`.
int FormatMinute(char* out, int64_t local) {
  const int64_t days = FloorDiv(local, 86400);
  const int64_t sod = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char* p = out;
  if (y >= 0 && y <= 9999) {
    p = Put2(p, static_cast<unsigned>(y / 100));
    p = Put2(p, static_cast<unsigned>(y % 100));
  } else {
    p = std::to_chars(p, p + 12, y).ptr;
  }
  *p++ = '-';
  p = Put2(p, m);
  *p++ = '-';
  p = Put2(p, d);
  *p++ = 'T';
  p = Put2(p, static_cast<unsigned>(sod / 3600));
  *p++ = ':';
  p = Put2(p, static_cast<unsigned>(sod / 60 % 60));
  *p++ = ':';
  return static_cast<int>(p - out);
}

int FormatZone(char* out, long offset) {
  if (offset == 0) {
    out[0] = 'Z';
    return 1;
  }
  long minutes = offset / 60;
  out[0] = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  Put2(out + 1, static_cast<unsigned>(minutes / 60 % 100));
  out[3] = ':';
  Put2(out + 4, static_cast<unsigned>(minutes % 60));
  return 6;
}

// Seconds digits and the fraction without trailing zeros.
void AppendSecondsFraction(std::string& out, unsigned sec, uint32_t nanos) {
  char b[12];
  char* p = Put2(b, sec);
  if (nanos != 0) {
    *p++ = '.';
    char f[9];
    uint32_t n = nanos;
    for (int i = 8; i >= 0; --i) {
      f[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (f[len - 1] == '0') --len;
    std::memcpy(p, f, len);
    p += len;
  }
  out.append(b, p - b);
}

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

}  // namespace

void JsonWriter::AppendEscaped(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;  // start of the pending run of bytes copied as is
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    const unsigned char cls = kClass.v[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const size_t len = ValidSequence(p + i, n - i);
      if (len != 0 && !(len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9))) {
        i += len;
        continue;
      }
      out_.append(s.data() + run, i - run);
      if (len == 0) {
        AppendUnicodeEscape(out_, 0xFFFD);
        i += 1;
      } else {
        AppendUnicodeEscape(out_, p[i + 2] == 0xA8 ? 0x2028 : 0x2029);
        i += 3;
      }
      run = i;
      continue;
    }
    out_.append(s.data() + run, i - run);
    switch (c) {
      case '"': out_.append("\\\"", 2); break;
      case '\\': out_.append("\\\\", 2); break;
      case '\n': out_.append("\\n", 2); break;
      case '\r': out_.append("\\r", 2); break;
      case '\t': out_.append("\\t", 2); break;
      case '\b': out_.append("\\b", 2); break;
      case '\f': out_.append("\\f", 2); break;
      default: AppendUnicodeEscape(out_, c); break;
    }
    ++i;
    run = i;
  }
  out_.append(s.data() + run, n - run);
}

void JsonWriter::Key(std::string_view key) {
  Separate();
  out_.push_back('"');
  AppendEscaped(key);
  out_.append("\":", 2);
  need_comma_ = false;
}

void JsonWriter::PlainKey(std::string_view key) {
  const size_t n = key.size();
  const size_t old = out_.size();
  const size_t extra = need_comma_ ? 1 : 0;
  out_.resize(old + n + 3 + extra);
  char* p = out_.data() + old;
  if (extra) *p++ = ',';
  *p++ = '"';
  std::memcpy(p, key.data(), n);
  p += n;
  p[0] = '"';
  p[1] = ':';
  need_comma_ = false;
}

void JsonWriter::String(std::string_view s) {
  Separate();
  out_.push_back('"');
  AppendEscaped(s);
  out_.push_back('"');
  Value();
}

void JsonWriter::Int(int64_t v) {
  Separate();
  char b[24];
  out_.append(b, std::to_chars(b, b + sizeof b, v).ptr - b);
  Value();
}

void JsonWriter::Uint(uint64_t v) {
  Separate();
  char b[24];
  out_.append(b, std::to_chars(b, b + sizeof b, v).ptr - b);
  Value();
}

void JsonWriter::Double(double v) {
  Separate();
  if (!std::isfinite(v)) {
    ok_ = false;
    out_.append("null", 4);  // keeps the text well formed; the body is void anyway
  } else {
    AppendJsonDouble(out_, v);
  }
  Value();
}

void JsonWriter::Bool(bool v) {
  Separate();
  if (v) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
  Value();
}

void JsonWriter::Null() {
  Separate();
  out_.append("null", 4);
  Value();
}

void JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  Value();
}

void JsonWriter::FillMinute(int64_t minute) {
  cache_.minute = minute;
  const long off = LocalOffset(minute * 60);
  // Zone changes fall on whole minutes; if the offset differs inside this
  // minute anyway, format every time of it on its own.
  cache_.valid = off == LocalOffset(minute * 60 + 59);
  if (!cache_.valid) return;
  cache_.prefix_len = FormatMinute(cache_.prefix, minute * 60 + off);
  cache_.zone_len = FormatZone(cache_.zone, off);
}

void JsonWriter::Time(const common::Time& t) {
  Separate();
  out_.push_back('"');
  if (t.IsZero()) {
    out_.append(kZeroTime);
  } else {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.wall.time_since_epoch()).count();
    const int64_t secs = FloorDiv(ns, 1000000000);
    const auto nanos = static_cast<uint32_t>(ns - secs * 1000000000);
    const int64_t minute = FloorDiv(secs, 60);
    if (minute != cache_.minute) FillMinute(minute);
    if (cache_.valid) {
      out_.append(cache_.prefix, cache_.prefix_len);
      AppendSecondsFraction(out_, static_cast<unsigned>(secs - minute * 60), nanos);
      out_.append(cache_.zone, cache_.zone_len);
    } else {
      AppendRFC3339(out_, t);
    }
  }
  out_.push_back('"');
  Value();
}

void AppendRFC3339(std::string& out, const Time& t) {
  if (t.IsZero()) {
    out.append(kZeroTime);
    return;
  }
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.wall.time_since_epoch()).count();
  const int64_t secs = FloorDiv(ns, 1000000000);
  const auto nanos = static_cast<uint32_t>(ns - secs * 1000000000);
  const long off = LocalOffset(secs);
  const int64_t local = secs + off;
  const int64_t local_minute = FloorDiv(local, 60);
  char b[32];
  out.append(b, FormatMinute(b, local_minute * 60));
  AppendSecondsFraction(out, static_cast<unsigned>(local - local_minute * 60), nanos);
  out.append(b, FormatZone(b, off));
}

void AppendJsonDouble(std::string& out, double v) {
  // Whole values of moderate size: integer digits directly.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    char b[24];
    char* p = b;
    if (std::signbit(v)) *p++ = '-';
    p = std::to_chars(p, b + sizeof b, static_cast<int64_t>(std::fabs(v))).ptr;
    out.append(b, p - b);
    return;
  }
  // Shortest round-trip digits, then laid out plain or with an exponent.
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  const bool neg = *p == '-';
  if (neg) ++p;
  char digits[20];
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);

  char b[48];
  char* q = b;
  if (neg) *q++ = '-';
  const double mag = std::fabs(v);
  if (mag < 1e-6 || mag >= 1e21) {
    *q++ = digits[0];
    if (nd > 1) {
      *q++ = '.';
      std::memcpy(q, digits + 1, nd - 1);
      q += nd - 1;
    }
    *q++ = 'e';
    *q++ = exp < 0 ? '-' : '+';
    q = std::to_chars(q, b + sizeof b, exp < 0 ? -exp : exp).ptr;
  } else if (exp < 0) {
    *q++ = '0';
    *q++ = '.';
    for (int i = 0; i < -exp - 1; ++i) *q++ = '0';
    std::memcpy(q, digits, nd);
    q += nd;
  } else if (exp >= nd - 1) {
    std::memcpy(q, digits, nd);
    q += nd;
    for (int i = 0; i < exp - (nd - 1); ++i) *q++ = '0';
  } else {
    std::memcpy(q, digits, exp + 1);
    q += exp + 1;
    *q++ = '.';
    std::memcpy(q, digits + exp + 1, nd - exp - 1);
    q += nd - exp - 1;
  }
  out.append(b, q - b);
}

}  // namespace corvane::common
