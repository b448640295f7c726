/*
 * Turns values into JSON text and stages it in the writer's fixed buffer on the way to the output
 * string. A value method asks Begin for room, which also places a due comma, writes through the
 * returned pointer and passes the end to End, which notes that a comma is due next and flushes
 * once nothing is open. Times share a cache of one UTC minute's local date, hour, minute and zone,
 * so further times in that minute format just seconds and fraction. The free functions at the end
 * work without a writer, and for times without that cache.
 */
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
  // 0x7F stays in class 0, so DEL is copied unescaped.
  for (int c = 0x80; c < 0x100; ++c) t.v[c] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly six bytes and no surrogate pair, so cp must fit in 16 bits.
char* PutUnicodeEscape(char* p, unsigned cp) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHex[(cp >> 12) & 0xF];
  p[3] = kHex[(cp >> 8) & 0xF];
  p[4] = kHex[(cp >> 4) & 0xF];
  p[5] = kHex[cp & 0xF];
  return p + 6;
}

// Length of the valid UTF-8 sequence at p (p[0] >= 0x80), or 0 when invalid.
size_t ValidSequence(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  // The test i < n comes first, so a sequence cut off by the end of the string counts as invalid
  // and nothing past the end is read.
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) { return i < n && p[i] >= lo && p[i] <= hi; };
  // C0 and C1 could only begin overlong forms of ASCII, so the range starts at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  // A second byte below A0 would make an overlong form of a code point that fits two bytes; the F0
  // case raises its limit to 90 likewise.
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  // F4 8F BF BF is U+10FFFF, the last code point, hence the lower upper limit.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// v must be below 100; 7 gives "07".
char* Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Rounds toward minus infinity where C++ division truncates: -1 / 60 is 0 with a remainder and
// differing signs, so the result is -1. Times before 1970 depend on this to land in the right
// minute and day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Whole seconds (rounded down) and the nanoseconds past them, without the
// overflow that secs * 1e9 would have near the clock's lowest reading.
uint32_t SplitNanos(int64_t ns, int64_t& secs) {
  int64_t rem = ns % 1000000000;
  secs = ns / 1000000000;
  // For -750000000 ns, secs is 0 and rem negative; they become -1 and 250000000, which reads as
  // 23:59:59.25.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  return static_cast<uint32_t>(rem);
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts days from 0000-03-01 instead, so that a leap day is the last day of its year. For z = 0
  // (1970-01-01): era 4, doe 135080, yoe 369, doy 306, mp 10, hence d = 1, m = 1 and y = 369 +
  // 1600 + 1 = 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year counted from the March before, so they add one.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// UTC offset of the local zone at `secs`, in seconds.
long LocalOffset(int64_t secs) {
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  // A time that cannot be converted is treated as UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// "YYYY-MM-DDTHH:MM:" of the local minute that starts at local second `local`.
int FormatMinute(char* out, int64_t local) {
  // The offset is already in `local`, so this is plain calendar arithmetic; flooring keeps sod
  // within 0 to 86399 before 1970 too.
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
  // Seconds of the offset are dropped toward zero: -2670 gives -44 and the text "-00:44".
  long minutes = offset / 60;
  out[0] = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  Put2(out + 1, static_cast<unsigned>(minutes / 60 % 100));
  out[3] = ':';
  Put2(out + 4, static_cast<unsigned>(minutes % 60));
  return 6;
}

constexpr char kDigits2[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Seconds digits and the fraction without trailing zeros. The nine digits
// are made in independent pairs, not one division after another: receive
// times have nanoseconds, so nearly every time has all nine.
char* PutSecondsFraction(char* p, unsigned sec, uint32_t nanos) {
  std::memcpy(p, kDigits2 + 2 * sec, 2);
  p += 2;
  // Returning here also guarantees the trimming loop below a non-zero digit to stop at.
  if (nanos == 0) return p;
  *p++ = '.';
  const uint32_t hi = nanos / 10000000;       // 2 digits
  const uint32_t mid = nanos / 1000 % 10000;  // 4 digits
  const uint32_t lo = nanos % 1000;           // 3 digits
  char f[10];
  // 123456789 is put together as 12, 34, 56, 7 and 89.
  std::memcpy(f, kDigits2 + 2 * hi, 2);
  std::memcpy(f + 2, kDigits2 + 2 * (nanos / 100000 % 100), 2);
  std::memcpy(f + 4, kDigits2 + 2 * (mid % 100), 2);
  f[6] = static_cast<char>('0' + lo / 100);
  std::memcpy(f + 7, kDigits2 + 2 * (lo % 100), 2);
  // Whole groups of three zeros are skipped before single ones: 500000000 starts at length 3 and
  // ends at 1, giving ".5". All nine bytes are copied regardless, so p needs room for them.
  int len = 9;
  if (lo == 0) len = 6;
  if (lo == 0 && nanos % 1000000 == 0) len = 3;
  while (f[len - 1] == '0') --len;
  std::memcpy(p, f, 9);
  return p + len;
}

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

}  // namespace

// Bytes from run up to i are accepted but not yet copied. An escape first writes that run out,
// then restarts it after the escaped bytes, so a string without special bytes is a single copy.
void JsonWriter::PutEscaped(std::string_view s) {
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
    size_t len = 0;
    if (cls == 2) {
      len = ValidSequence(p + i, n - i);
      // E2 80 A8 and E2 80 A9 are U+2028 and U+2029.
      const bool separator = len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9);
      if (len != 0 && !separator) {
        i += len;
        continue;
      }
    }
    Put(s.data() + run, i - run);
    // Must follow the Put above, which moves pos_ and may flush.
    char* q = Reserve(6);
    if (cls == 2) {
      if (len == 0) {
        q = PutUnicodeEscape(q, 0xFFFD);
        // One byte is consumed, so a truncated E2 82 becomes two U+FFFD.
        i += 1;
      } else {
        q = PutUnicodeEscape(q, p[i + 2] == 0xA8 ? 0x2028 : 0x2029);
        i += 3;
      }
    } else {
      // Stays 0 for <, >, & and controls without a short form, which then take the six-byte
      // escape.
      char e = 0;
      switch (c) {
        case '"': e = '"'; break;
        case '\\': e = '\\'; break;
        case '\n': e = 'n'; break;
        case '\r': e = 'r'; break;
        case '\t': e = 't'; break;
        case '\b': e = 'b'; break;
        case '\f': e = 'f'; break;
        default: break;
      }
      if (e != 0) {
        *q++ = '\\';
        *q++ = e;
      } else {
        q = PutUnicodeEscape(q, c);
      }
      i += 1;
    }
    pos_ = q;
    run = i;
  }
  Put(s.data() + run, n - run);
}

void JsonWriter::Key(std::string_view key) {
  char* p = Begin(1);
  *p++ = '"';
  pos_ = p;
  PutEscaped(key);
  p = Reserve(2);
  *p++ = '"';
  *p++ = ':';
  pos_ = p;
  // The value follows the colon directly, so its Begin must not add a comma.
  need_comma_ = false;
}

void JsonWriter::String(std::string_view s) {
  char* p = Begin(1);
  *p++ = '"';
  // PutEscaped writes at pos_, and Begin does not advance it; without this line the comma and
  // quote would be overwritten.
  pos_ = p;
  PutEscaped(s);
  p = Reserve(1);
  *p++ = '"';
  End(p);
}

void JsonWriter::Int(int64_t v) {
  // The longest values, signed or unsigned, take 20 characters, so to_chars always has room.
  char* p = Begin(24);
  End(std::to_chars(p, p + 24, v).ptr);
}

void JsonWriter::Uint(uint64_t v) {
  char* p = Begin(24);
  End(std::to_chars(p, p + 24, v).ptr);
}

void JsonWriter::Double(double v) {
  char* p = Begin(64);
  if (!std::isfinite(v)) {
    ok_ = false;  // the body is void; "null" only keeps the text well formed
    std::memcpy(p, "null", 4);
    End(p + 4);
    return;
  }
  End(PutJsonDouble(p, v));
}

void JsonWriter::Bool(bool v) {
  char* p = Begin(5);
  if (v) {
    std::memcpy(p, "true", 4);
    End(p + 4);
  } else {
    std::memcpy(p, "false", 5);
    End(p + 5);
  }
}

void JsonWriter::Null() {
  char* p = Begin(4);
  std::memcpy(p, "null", 4);
  End(p + 4);
}

void JsonWriter::Raw(std::string_view json) {
  // Begin may have written a comma without advancing pos_; this keeps it.
  pos_ = Begin(0);
  // A large piece goes straight to the output rather than through the stage.
  if (json.size() >= kStage / 16) {
    // Staged text has to go out first to stay ahead of the piece appended directly.
    Flush();
    out_.append(json);
  } else {
    Put(json.data(), json.size());
  }
  End(pos_);
}

long JsonWriter::ZoneOffset(WallClock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs;
  SplitNanos(ns, secs);
  const int64_t minute = FloorDiv(secs, 60);
  if (minute != cache_.minute) FillMinute(minute);
  return cache_.valid ? cache_.offset : LocalOffset(secs);
}

void JsonWriter::FillMinute(int64_t minute) {
  // Recorded before the validity test, so an unusable minute is remembered and not probed again
  // for each time in it.
  cache_.minute = minute;
  const long off = LocalOffset(minute * 60);
  // Zone changes fall on whole minutes; if the offset differs inside this
  // minute anyway, or has seconds of its own (old local mean times), so that
  // local minutes do not line up with UTC ones, format every time on its own.
  cache_.valid = off % 60 == 0 && off == LocalOffset(minute * 60 + 59);
  if (!cache_.valid) return;
  cache_.prefix_len = FormatMinute(cache_.prefix, minute * 60 + off);
  cache_.zone_len = FormatZone(cache_.zone, off);
  cache_.offset = off;
}

void JsonWriter::Time(const common::Time& t) { PutTime(t.wall, t.IsZero()); }

void JsonWriter::Time(WallClock::time_point t) { PutTime(t, t.time_since_epoch().count() == 0); }

void JsonWriter::PutTime(WallClock::time_point wall, bool zero) {
  char* p = Begin(kMaxRFC3339 + 2);
  *p++ = '"';
  if (zero) {
    std::memcpy(p, kZeroTime.data(), kZeroTime.size());
    p += kZeroTime.size();
  } else {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
    int64_t secs;
    const uint32_t nanos = SplitNanos(ns, secs);
    const int64_t minute = FloorDiv(secs, 60);
    if (minute != cache_.minute) FillMinute(minute);
    if (cache_.valid) {
      // Fixed-size copies: the bytes beyond prefix_len are overwritten by what follows.
      std::memcpy(p, cache_.prefix, sizeof cache_.prefix);
      p += cache_.prefix_len;
      p = PutSecondsFraction(p, static_cast<unsigned>(secs - minute * 60), nanos);
      std::memcpy(p, cache_.zone, sizeof cache_.zone);
      p += cache_.zone_len;
    } else {
      // Looks up the offset for this exact second; the steady reading given here does not show in
      // the text.
      p = PutRFC3339(p, common::Time{wall, SteadyClock::time_point(std::chrono::nanoseconds(1))});
    }
  }
  *p++ = '"';
  End(p);
}

char* PutRFC3339(char* p, const Time& t) {
  if (t.IsZero()) {
    std::memcpy(p, kZeroTime.data(), kZeroTime.size());
    return p + kZeroTime.size();
  }
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.wall.time_since_epoch()).count();
  int64_t secs;
  const uint32_t nanos = SplitNanos(ns, secs);
  const long off = LocalOffset(secs);
  // Any seconds in the offset move the clock reading: 1704067200 with offset -2670 ends in :30.
  // The minute is therefore floored from local time, not from UTC.
  const int64_t local = secs + off;
  const int64_t local_minute = FloorDiv(local, 60);
  p += FormatMinute(p, local_minute * 60);
  p = PutSecondsFraction(p, static_cast<unsigned>(local - local_minute * 60), nanos);
  return p + FormatZone(p, off);
}

void AppendRFC3339(std::string& out, const Time& t) {
  // PutRFC3339 may write past the text it returns, so it works in a full-size buffer and just the
  // real length is appended.
  char b[kMaxRFC3339];
  out.append(b, PutRFC3339(b, t) - b);
}

void AppendJsonDouble(std::string& out, double v) {
  char b[64];
  out.append(b, PutJsonDouble(b, v) - b);
}

}  // namespace corvane::common
