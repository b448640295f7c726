/*
 * Compares the writer's text with literal expected strings, and its floats also with a second
 * formatter built on std::to_chars. Most tests are tables of small lambdas: RunTable hands each to
 * Write, which runs it on a fresh JsonWriter, then checks both the text and ok(). Time tests
 * create a ScopedZone before anything is formatted, because the expected text depends on the local
 * zone and a writer caches the offset it finds.
 */
#include "internal/common/json_writer.h"

#include <gtest/gtest.h>
#include <time.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "tests/support/test_zone.h"

namespace corvane::common {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

using testing::ScopedZone;

// The two parts are added, so WallAt(-1, 250000000) is 0.75 seconds before the epoch. The cast is
// needed where the clock's own duration is coarser than nanoseconds.
Time WallAt(int64_t unix_seconds, int64_t nanos = 0) {
  Time t;
  t.wall = WallClock::time_point(
      std::chrono::duration_cast<WallClock::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
  t.steady = SteadyClock::time_point(seconds(1));
  return t;
}

// f must close every array and object it opens. The writer flushes when an outermost value is
// complete, so `out` is whole by the time it is returned; the flush in the writer's destructor
// comes after the return value is made.
std::string Write(const std::function<void(JsonWriter&)>& f, bool* ok = nullptr) {
  std::string out;
  JsonWriter w(out);
  f(w);
  if (ok) *ok = w.ok();
  return out;
}

struct Case {
  const char* name;
  std::function<void(JsonWriter&)> write;
  std::string want;
};

void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Starts false, so the check below passes only if the writer reported true.
    bool ok = false;
    EXPECT_EQ(Write(c.write, &ok), c.want) << c.name;
    EXPECT_TRUE(ok) << c.name;
  }
}

TEST(JsonWriterTest, Floats) {
  // v is captured by value because the lambda runs later, inside RunTable. The cases cover each
  // layout and both sides of the limits 1e-6 and 1e21. 123456789012345678 is too large for the
  // integer path: its 17 shortest digits, 12345678901234568, are followed by one padding zero.
  auto d = [](double v) { return [v](JsonWriter& w) { w.Double(v); }; };
  RunTable({
      {"zero", d(0), "0"},
      {"negative zero", d(-0.0), "-0"},
      {"whole", d(-50), "-50"},
      {"half", d(12.5), "12.5"},
      {"tenth", d(0.1), "0.1"},
      {"sum not representable", d(0.1 + 0.2), "0.30000000000000004"},
      {"smallest plain", d(1e-6), "0.000001"},
      {"below plain", d(1e-7), "1e-7"},
      {"below plain with digits", d(-1.25e-7), "-1.25e-7"},
      {"largest plain", d(1e20), "100000000000000000000"},
      {"above plain", d(1e21), "1e+21"},
      {"large exponent", d(1.5e300), "1.5e+300"},
      {"subnormal", d(5e-324), "5e-324"},
      {"whole above int path", d(123456789012345678.0), "123456789012345680"},
      {"coordinate", d(52.3676), "52.3676"},
      {"third", d(1.0 / 3), "0.3333333333333333"},
      {"rounded last digit", d(100.0 / 3), "33.333333333333336"},
      {"tiny plain", d(-2.5e-6), "-0.0000025"},
      {"max", d(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
  });
}

// The layout rules applied to std::to_chars' shortest digits.
std::string ReferenceDouble(double v) {
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  std::string out;
  if (*p == '-') out += *p++;
  std::string digits;
  // Collects the digits without the point: 1.25e-07 gives "125", with exponent -7 read below.
  while (*p != 'e') {
    if (*p != '.') digits += *p;
    ++p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  const int nd = static_cast<int>(digits.size());
  const double mag = std::fabs(v);
  // Zero is below 1e-6 too and has to be kept out of the exponent form; with exp 0 and one digit
  // it reaches the whole-number branch and prints "0".
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    // std::to_string drops the leading zero that std::to_chars puts in a one-digit exponent: 07
    // becomes 7.
    out += std::to_string(exp < 0 ? -exp : exp);
  } else if (exp < 0) {
    // 2.5e-6 has exp -6, so five zeros come before "25": 0.0000025.
    out += "0." + std::string(-exp - 1, '0') + digits;
  } else if (exp >= nd - 1) {
    out += digits + std::string(exp - (nd - 1), '0');
  } else {
    // 52.3676 has digits 523676 and exp 1, so the point goes after two digits.
    out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

TEST(JsonWriterTest, FloatsMatchShortestRoundTrip) {
  // A fixed seed repeats the same values on each run, so a mismatch can be reproduced.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> coord(-180, 180);
  // Reaches beyond the range of a double at both ends, so products also come out as zero,
  // subnormal or infinite.
  std::uniform_int_distribution<int> scale(-330, 310);
  int mismatches = 0;
  // Ten mismatches end the loop, so a broken formatter does not flood the log.
  for (int i = 0; i < 3000000 && mismatches < 10; ++i) {
    double v;
    switch (i % 4) {
      case 0: v = std::bit_cast<double>(rng()); break;                           // any bit pattern
      case 1: v = coord(rng); break;                                             // coordinates
      case 2: v = coord(rng) * std::pow(10.0, scale(rng)); break;                // every magnitude
      // The mask keeps the sign and the 52 fraction bits and clears the exponent, which leaves a
      // subnormal or zero.
      default: v = std::bit_cast<double>(rng() & 0x800FFFFFFFFFFFFFull); break;  // subnormals
    }
    // Random bits and overflowing products can give NaN or infinity, for which there is no text to
    // compare.
    if (!std::isfinite(v)) continue;
    std::string got;
    AppendJsonDouble(got, v);
    const std::string want = ReferenceDouble(v);
    if (got != want) {
      ++mismatches;
      ADD_FAILURE() << std::hexfloat << v << ": got " << got << " want " << want;
    }
  }
  // Edges that random values are unlikely to hit: the smallest subnormals, both sides of the
  // smallest normal double, 2^53 and a value just under 1e21. 9007199254740993 has no double of
  // its own and rounds to 2^53.
  for (double v : {5e-324, 1e-323, 1.5e-323, 2.2250738585072014e-308, 2.2250738585072009e-308, 9007199254740993.0,
                   9007199254740992.0, 1e23, 8.41e21, 5e-7, 9.999999999999999e20, 123e18, 0.1, 2.0 / 3}) {
    std::string got;
    AppendJsonDouble(got, v);
    EXPECT_EQ(got, ReferenceDouble(v)) << std::hexfloat << v;
  }
}

TEST(JsonWriterTest, Integers) {
  RunTable({
      {"int min", [](JsonWriter& w) { w.Int(std::numeric_limits<int64_t>::min()); }, "-9223372036854775808"},
      {"int", [](JsonWriter& w) { w.Int(-42); }, "-42"},
      {"uint max", [](JsonWriter& w) { w.Uint(std::numeric_limits<uint64_t>::max()); }, "18446744073709551615"},
      {"bools and null",
       [](JsonWriter& w) {
         w.BeginArray();
         w.Bool(true);
         w.Bool(false);
         w.Null();
         w.EndArray();
       },
       "[true,false,null]"},
  });
}

TEST(JsonWriterTest, Strings) {
  // Taking a std::string keeps the NUL of the case built with an explicit length of 3. In the
  // invalid cases each rejected byte gives its own U+FFFD: ED A0 80 fails at ED, then A0 and 80
  // fail as stray continuation bytes, which makes three.
  auto s = [](std::string v) { return [v](JsonWriter& w) { w.String(v); }; };
  RunTable({
      {"plain", s("KLM1023"), R"("KLM1023")"},
      {"empty", s(""), R"("")"},
      {"html", s("<a&b>"), R"("\u003ca\u0026b\u003e")"},
      {"quote and backslash", s("a\"b\\c"), R"("a\"b\\c")"},
      {"short escapes", s("\n\r\t\b\f"), R"("\n\r\t\b\f")"},
      {"other controls", s(std::string("\x01\x1f\0", 3)), R"("\u0001\u001f\u0000")"},
      {"delete passes", s("\x7f"), "\"\x7f\""},
      {"line separators",
       s("a\xE2\x80\xA8"
         "b\xE2\x80\xA9"),
       R"("a\u2028b\u2029")"},
      {"valid multibyte", s("Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x9B\xA9"),
       "\"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x9B\xA9\""},
      {"invalid byte",
       s("a\xFF"
         "b"),
       R"("a\ufffdb")"},
      {"truncated sequence", s("\xE2\x82"), R"("\ufffd\ufffd")"},
      {"surrogate", s("\xED\xA0\x80"), R"("\ufffd\ufffd\ufffd")"},
      {"overlong", s("\xC0\xAF"), R"("\ufffd\ufffd")"},
      {"above U+10FFFF", s("\xF4\x90\x80\x80"), R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"key escaped",
       [](JsonWriter& w) {
         w.BeginObject();
         // Key escapes its text as String does; PlainKey would copy these characters unchanged.
         w.Key("<k>");
         w.Int(1);
         w.EndObject();
       },
       R"({"\u003ck\u003e":1})"},
  });
}

TEST(JsonWriterTest, Structure) {
  RunTable({
      {"empty array",
       [](JsonWriter& w) {
         w.BeginArray();
         w.EndArray();
       },
       "[]"},
      {"empty object",
       [](JsonWriter& w) {
         w.BeginObject();
         w.EndObject();
       },
       "{}"},
      {"absent sequence",
       [](JsonWriter& w) {
         w.BeginObject();
         w.PlainKey("mlat_sources");
         w.Null();
         w.EndObject();
       },
       R"({"mlat_sources":null})"},
      {"nesting and commas",
       [](JsonWriter& w) {
         // An opening bracket clears the pending comma and a closing one sets it, so the empty
         // object and array still get commas around them but none inside.
         w.BeginObject();
         w.PlainKey("a");
         w.BeginArray();
         w.Int(1);
         w.BeginObject();
         w.EndObject();
         w.BeginArray();
         w.EndArray();
         w.String("x");
         w.EndArray();
         w.Key("b");
         // Raw text is copied unchanged yet takes part in comma placement like any other value.
         w.Raw(R"({"c":[]})");
         w.PlainKey("d");
         w.Double(1.5);
         w.EndObject();
       },
       R"({"a":[1,{},[],"x"],"b":{"c":[]},"d":1.5})"},
  });
}

TEST(JsonWriterTest, TimesInUTC) {
  ScopedZone zone("UTC0");
  // 2024-05-01T12:34:56Z
  const int64_t t0 = 1714566896;
  // The lowest reading, -9223372036854775808 ns, first splits into -9223372036 seconds and
  // -854775808 ns, then into -9223372037 and 145224192, which is the fraction expected below.
  auto t = [](Time v) { return [v](JsonWriter& w) { w.Time(v); }; };
  RunTable({
      {"zero time", t(Time{}), R"("0001-01-01T00:00:00Z")"},
      {"whole second", t(WallAt(t0)), R"("2024-05-01T12:34:56Z")"},
      {"nine digits", t(WallAt(t0, 123456789)), R"("2024-05-01T12:34:56.123456789Z")"},
      {"trailing zeros removed", t(WallAt(t0, 500000000)), R"("2024-05-01T12:34:56.5Z")"},
      {"one nanosecond", t(WallAt(t0, 1)), R"("2024-05-01T12:34:56.000000001Z")"},
      {"epoch second one", t(WallAt(1)), R"("1970-01-01T00:00:01Z")"},
      {"before epoch", t(WallAt(-1, 250000000)), R"("1969-12-31T23:59:59.25Z")"},
      {"leap day", t(WallAt(951782400)), R"("2000-02-29T00:00:00Z")"},
      // Splitting it into seconds must not overflow (UBSan catches that).
      {"the clock's lowest reading", t(Time{WallClock::time_point::min(), SteadyClock::time_point(seconds(1))}),
       R"("1677-09-21T00:12:43.145224192Z")"},
  });
}

TEST(JsonWriterTest, TimesInLocalZones) {
  // Both times go through one writer, so the second meets the cache the first one left: reused
  // within the same UTC minute, refilled otherwise.
  auto both = [](Time a, Time b) {
    return [a, b](JsonWriter& w) {
      w.BeginArray();
      w.Time(a);
      w.Time(b);
      w.EndArray();
    };
  };
  {
    // POSIX zone strings carry their own change rules and count offsets westward, so CET-1 is one
    // hour ahead of UTC.
    ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // The spring pair is one second apart but in two UTC minutes, so the cache is refilled and
    // picks up the new offset.
    RunTable({
        {"winter and summer", both(WallAt(1704067200), WallAt(1719835200, 10)),
         R"(["2024-01-01T01:00:00+01:00","2024-07-01T14:00:00.00000001+02:00"])"},
        // 2024-03-31 01:00 UTC: clocks go from 02:00 CET to 03:00 CEST.
        {"across the spring change", both(WallAt(1711846799), WallAt(1711846800)),
         R"(["2024-03-31T01:59:59+01:00","2024-03-31T03:00:00+02:00"])"},
    });
  }
  {
    ScopedZone zone("EST5EDT,M3.2.0,M11.1.0");
    // Both times share a UTC minute, so the second takes its date and zone from the cache and adds
    // a new fraction.
    RunTable({{"negative offset", both(WallAt(1704067200), WallAt(1704067200, 999000000)),
               R"(["2023-12-31T19:00:00-05:00","2023-12-31T19:00:00.999-05:00"])"}});
  }
  {
    ScopedZone zone("<+0530>-5:30");
    RunTable({{"half hour offset", both(WallAt(1704067200), WallAt(0, 1)),
               R"(["2024-01-01T05:30:00+05:30","1970-01-01T05:30:00.000000001+05:30"])"}});
  }
  {
    // Local mean times had offsets with seconds (Monrovia kept -0:44:30 until
    // 1972): the clock reading moves by them, the zone shows whole minutes.
    ScopedZone zone("<-004430>0:44:30");
    // -2670 seconds is not a whole number of minutes, so the cache is marked invalid and both
    // times are formatted through PutRFC3339. 1704067229 - 2670 = 1704064559, which ends in second
    // 59.
    RunTable({{"offset with seconds", both(WallAt(1704067200), WallAt(1704067229, 5)),
               R"(["2023-12-31T23:15:30-00:44","2023-12-31T23:15:59.000000005-00:44"])"}});
  }
}

TEST(JsonWriterTest, AppendRFC3339MatchesWriter) {
  ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // The epoch second, both sides of the spring change, and summer. The 42 ns added below keep the
  // first one off the exact epoch.
  for (int64_t s : {int64_t{0}, int64_t{1711846799}, int64_t{1711846800}, int64_t{1719835200}}) {
    const Time t = WallAt(s, 42);
    std::string direct;
    AppendRFC3339(direct, t);
    // Sets the writer's cached path against the uncached one; they differ only by the quotes.
    EXPECT_EQ(Write([&](JsonWriter& w) { w.Time(t); }), "\"" + direct + "\"");
  }
}

TEST(JsonWriterTest, NonFiniteFailsTheBody) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // Starts true, so the check needs the writer to report the failure.
    bool ok = true;
    Write(
        [&](JsonWriter& w) {
          w.BeginObject();
          w.PlainKey("a");
          w.Double(1);
          w.PlainKey("b");
          w.Double(bad);
          w.PlainKey("c");
          // A finite value after the bad one shows that ok() does not recover.
          w.Double(2);
          w.EndObject();
        },
        &ok);
    EXPECT_FALSE(ok) << bad;
  }
}

TEST(JsonWriterTest, AppendsToExistingText) {
  std::string out = "prefix ";
  JsonWriter w(out);
  w.BeginArray();
  w.Int(1);
  w.EndArray();
  // Read while the writer still exists: closing the outermost array has already flushed the text,
  // and what was in the string before is kept.
  EXPECT_EQ(out, "prefix [1]");
}

}  // namespace
}  // namespace corvane::common
