// JsonWriter on arbitrary documents: keys and strings of any bytes (invalid
// UTF-8 included), integers, floats, times and nesting. The text must be
// valid JSON that nlohmann::json reads back event for event to what was
// written: strings with each invalid byte replaced by U+FFFD, floats as the
// same double in their shortest form, times as RFC 3339 in the local zone.
//
// Input: a program of one-byte operations, each followed by its operand.
#include <sys/types.h>
#include <time.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/common/json_writer.h"

namespace {

using corvane::common::JsonWriter;

// Aborting is how a failed check is reported to the fuzzer, which then keeps the input.
// [[noreturn]] also lets callers leave a variable unset on the branch that fails.
[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "json_writer_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// One parse event, as nlohmann's SAX interface reports it.
struct Event {
  enum Kind { kNull, kBool, kInt, kUint, kFloat, kString, kKey, kBeginObject, kEndObject, kBeginArray, kEndArray };
  // Selects which of the fields below counts; the others keep their zero values and are not
  // compared.
  Kind kind;
  std::string text;  // strings, keys; a float's source text
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
};

Event Ev(Event::Kind k) { return Event{k, {}, 0, 0, 0, false}; }
Event Text(Event::Kind k, std::string t) { return Event{k, std::move(t), 0, 0, 0, false}; }
Event Int(int64_t v) { return Event{Event::kInt, {}, v, 0, 0, false}; }
Event Uint(uint64_t v) { return Event{Event::kUint, {}, 0, v, 0, false}; }
Event Float(double v, std::string t) { return Event{Event::kFloat, std::move(t), 0, 0, v, false}; }
Event Bool(bool v) { return Event{Event::kBool, {}, 0, 0, 0, v}; }

// Flattens the parsed document into a list in document order, so it can be compared index by index
// with the list made while writing. A callback that returns false stops the parse.
struct Recorder : nlohmann::json_sax<nlohmann::json> {
  std::vector<Event> events;
  std::string error;
  bool null() override { return Add(Ev(Event::kNull)); }
  bool boolean(bool v) override { return Add(Bool(v)); }
  bool number_integer(number_integer_t v) override { return Add(Int(v)); }
  // The parser reports integers without a minus sign here and negative ones through
  // number_integer, so expected events have to be split the same way.
  bool number_unsigned(number_unsigned_t v) override { return Add(Uint(v)); }
  bool number_float(number_float_t v, const string_t& s) override { return Add(Float(v, s)); }
  bool string(string_t& v) override { return Add(Text(Event::kString, v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Add(Ev(Event::kBeginObject)); }
  bool key(string_t& v) override { return Add(Text(Event::kKey, v)); }
  bool end_object() override { return Add(Ev(Event::kEndObject)); }
  bool start_array(std::size_t) override { return Add(Ev(Event::kBeginArray)); }
  bool end_array() override { return Add(Ev(Event::kEndArray)); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Kept for the failure message, since sax_parse itself returns only false.
    error = e.what();
    return false;
  }
  bool Add(Event e) {
    events.push_back(std::move(e));
    return true;
  }
};

// Each byte that does not begin a well-formed UTF-8 sequence becomes U+FFFD;
// decoded by code point, so overlong forms, surrogates and values past
// U+10FFFF count as ill-formed.
std::string Sanitized(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte gives the length and the first bits of the code point; min is the smallest
    // value that needs that length. C0 80 decodes to 0, which is below 0x80, so it is rejected as
    // overlong. A stray continuation byte matches no case and leaves len at 0.
    size_t len = 0;
    uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
    // A sequence cut off by the end of the string is ill-formed too; testing this first keeps the
    // loop below within bounds.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (cc & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    // Only one byte is skipped, and the rest is examined afresh: E2 80 41 gives two replacement
    // characters and then "A".
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// A double as the writer must write it: the shortest round-trip digits
// (from the standard library), plain from 1e-6 up to 1e21 with zeros filled
// in, exponent form outside with at least two exponent digits dropped to
// one where they can be ("1e-7", "1e+21").
std::string ReferenceDouble(double v) {
  // Without a precision argument, to_chars gives the fewest digits that read back to the same
  // double. The value must be finite, as the exponent is searched for below.
  char buf[64];
  std::string sci(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr);
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    const size_t e = sci.find('e');
    // Four characters from the e on mean a two-digit exponent: "1e-07" loses its zero and becomes
    // "1e-7", while "1e+21" has none to lose.
    if (sci.size() - e == 4 && sci[e + 2] == '0') sci.erase(e + 2, 1);
    return sci;
  }
  std::string sign;
  // The sign is set aside so that the digits can be indexed from zero. Negative zero keeps it and
  // comes out as "-0".
  if (sci[0] == '-') sign = "-", sci.erase(0, 1);
  const size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  std::string digits = sci.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // the point after the first digit
  if (a == 0) return sign + "0";
  // The exponent counts the zeros after the point: 1.23e-03 has two, giving 0.00123.
  if (exp < 0) return sign + "0." + std::string(-exp - 1, '0') + digits;
  // All digits lie before the point, and zeros fill the rest: 1.2e+03 is "12" plus two zeros,
  // 1200. Otherwise the point falls inside the digits, as in 1.2345e+02, which splits into 123 and
  // 45.
  if (digits.size() <= static_cast<size_t>(exp) + 1) return sign + digits + std::string(exp + 1 - digits.size(), '0');
  return sign + digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
}

// RFC 3339 in the local zone from the C library's own conversion.
std::string ReferenceTime(int64_t ns) {
  // Zero stands for the unset time, not for the 1970 epoch, and is written in UTC whatever the
  // zone.
  if (ns == 0) return "0001-01-01T00:00:00Z";
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  // Division truncates toward zero, but the fraction must count forward from a whole second. One
  // nanosecond before the epoch becomes second -1 with fraction 999999999.
  if (frac < 0) frac += 1000000000, secs -= 1;
  const time_t t = static_cast<time_t>(secs);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) Fail("localtime_r failed", std::to_string(ns));
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, n);
  // Nine digits, then trailing zeros removed: 120000000 becomes ".12". As frac isn't zero, the
  // trimming stops before the point.
  if (frac != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f(buf, n);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // Seconds of the offset are dropped toward zero: -2670 becomes -44 minutes and is written
  // "-00:44".
  long minutes = off / 60;
  const char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60 % 100, minutes % 60);
  return out + std::string(buf, n);
}

// Reads the fuzzer's bytes without owning them. Past the end it supplies zeros, so an operation
// whose operand is cut short still completes.
class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool empty() const { return i_ >= n_; }
  uint8_t Byte() { return i_ < n_ ? d_[i_++] : 0; }
  uint64_t Bits(size_t bytes) {
    uint64_t v = 0;
    // The first byte is the most significant, so 3F F8 followed by zeros is the bit pattern of
    // 1.5. Missing bytes become zeros at the low end.
    for (size_t k = 0; k < bytes; ++k) v = v << 8 | Byte();
    return v;
  }
  // A length byte and that many bytes; a length of 255 repeats the next
  // short piece into a long text, past the writer's staging buffer.
  std::string Text() {
    const uint8_t len = Byte();
    if (len == 255) {
      const std::string piece = Text();
      // The count byte follows the piece, giving 1 to 16321 copies. The size limit is checked
      // before each append, so the result can pass it by less than one piece.
      const size_t times = 1 + Byte() * 64;
      std::string s;
      for (size_t k = 0; k < times && s.size() < (1 << 17); ++k) s += piece;
      return s;
    }
    // A length beyond the remaining input is shortened to what is left.
    const size_t k = std::min<size_t>(len, n_ - std::min(i_, n_));
    std::string s(reinterpret_cast<const char*>(d_ + i_), k);
    i_ += k;
    return s;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

// The first input byte picks an entry modulo the size, so changing the list changes the zone
// existing inputs run in. Several have offsets that aren't whole hours, such as Kathmandu at
// +05:45, and Lord Howe shifts by half an hour in summer.
constexpr const char* kZones[] = {"UTC0",
                                  "Europe/London",
                                  "America/St_Johns",
                                  "Asia/Kathmandu",
                                  "Australia/Lord_Howe",
                                  "Pacific/Chatham",
                                  "America/Sao_Paulo",
                                  "Africa/Monrovia"};

std::string Describe(const std::vector<Event>& ev) {
  std::string s;
  for (const Event& e : ev) {
    s += std::to_string(e.kind) + ":" + e.text + ":" + std::to_string(e.i) + ":" + std::to_string(e.u) + " ";
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Input in(data, size);
  static int zone = -1;
  const int z = in.Byte() % std::size(kZones);
  if (z != zone) {
    // localtime_r isn't required to look at TZ again, so tzset must follow setenv. The zone is
    // remembered across inputs to skip this when it doesn't change.
    setenv("TZ", kZones[z], 1);
    tzset();
    zone = z;
  }

  std::string out;
  // What the parser should report, added to in step with each call on the writer.
  std::vector<Event> want;
  std::vector<double> doubles;  // each float written, in order
  bool ok = true;
  {
    JsonWriter w(out);
    std::vector<bool> in_object;  // the open containers, innermost last
    // A JSON text has exactly one top-level value, so the program ends once that is complete and
    // leftover bytes are ignored.
    bool top_done = false;
    while (!in.empty() && !top_done) {
      const uint8_t op = in.Byte() % 12;
      const bool closing = op == 1 || op == 3;
      if (closing) {
        // A closing operation that doesn't fit the innermost container is skipped, so the writer
        // is only asked for well-nested documents.
        if (in_object.empty() || in_object.back() != (op == 1)) continue;
        if (op == 1) w.EndObject(), want.push_back(Ev(Event::kEndObject));
        else w.EndArray(), want.push_back(Ev(Event::kEndArray));
        in_object.pop_back();
        top_done = in_object.empty();
        continue;
      }
      // In an object each value needs a key first, read between the operation byte and its
      // operand. After the zone byte, 00 09 01 61 01 01 writes {"a":true}.
      if (!in_object.empty() && in_object.back()) {
        const std::string key = in.Text();
        w.Key(key);
        want.push_back(Text(Event::kKey, Sanitized(key)));
      }
      switch (op) {
        case 0:
          w.BeginObject();
          want.push_back(Ev(Event::kBeginObject));
          in_object.push_back(true);
          break;
        case 2:
          w.BeginArray();
          want.push_back(Ev(Event::kBeginArray));
          in_object.push_back(false);
          break;
        case 4:
        case 5: {
          const std::string s = in.Text();
          w.String(s);
          want.push_back(Text(Event::kString, Sanitized(s)));
          break;
        }
        case 6: {
          const auto v = static_cast<int64_t>(in.Bits(8));
          w.Int(v);
          if (v < 0) want.push_back(Int(v));
          else want.push_back(Uint(static_cast<uint64_t>(v)));
          break;
        }
        case 7: {
          const uint64_t v = in.Bits(8);
          w.Uint(v);
          want.push_back(Uint(v));
          break;
        }
        case 8: {
          double v;
          const uint64_t bits = in.Bits(8);
          // Copies the raw bits, so NaNs, infinities, subnormals and negative zero can all occur.
          std::memcpy(&v, &bits, sizeof v);
          w.Double(v);
          // JSON has no such numbers: null is expected in their place, and the writer's ok() must
          // be false from then on.
          if (!std::isfinite(v)) {
            ok = false;
            want.push_back(Ev(Event::kNull));
          } else {
            doubles.push_back(v);
            want.push_back(Float(v, {}));  // compared by value below
          }
          break;
        }
        case 9: {
          const bool v = in.Byte() & 1;
          w.Bool(v);
          want.push_back(Bool(v));
          break;
        }
        case 10:
          w.Null();
          want.push_back(Ev(Event::kNull));
          break;
        case 11: {
          // Any instant the clock type holds: 1677 to 2262.
          const auto ns = static_cast<int64_t>(in.Bits(8));
          // For zero the steady part is left at its default as well, which makes the whole value
          // the unset time.
          corvane::common::Time t{
              corvane::common::WallClock::time_point(corvane::common::Duration(ns)),
              ns == 0 ? corvane::common::SteadyClock::time_point{} : corvane::common::SteadyClock::now()};
          w.Time(t);
          std::string slow;
          corvane::common::AppendRFC3339(slow, t);
          const std::string ref = ReferenceTime(ns);
          // The standalone function is checked first; the same reference then serves as the string
          // that w.Time must have written.
          if (slow != ref) Fail("AppendRFC3339 differs from the C library's local time", slow + " vs " + ref);
          want.push_back(Text(Event::kString, ref));
          break;
        }
      }
      // A scalar outside any container completes the document, while a container just opened keeps
      // it going.
      top_done = in_object.empty();
    }
    // When the input runs out, open containers are closed from the innermost outward, so the text
    // is complete at any length of input.
    while (!in_object.empty()) {
      if (in_object.back()) w.EndObject(), want.push_back(Ev(Event::kEndObject));
      else w.EndArray(), want.push_back(Ev(Event::kEndArray));
      in_object.pop_back();
    }
    if (w.ok() != ok) Fail("ok() does not tell a non-finite float", out);
  }
  // An input with just a zone byte, or only skipped closing operations, writes nothing, and empty
  // text isn't JSON.
  if (want.empty()) return 0;

  // No raw <, >, & or line separators, whatever the strings held.
  if (out.find_first_of("<>&") != std::string::npos) Fail("an unescaped <, > or &", out);
  if (out.find("\xE2\x80\xA8") != std::string::npos || out.find("\xE2\x80\xA9") != std::string::npos) {
    Fail("an unescaped line separator", out);
  }

  Recorder rec;
  // The strict flag, true, makes text after the value an error; the last argument keeps comments
  // from being accepted.
  if (!nlohmann::json::sax_parse(out, &rec, nlohmann::json::input_format_t::json, true, false)) {
    Fail(("not valid JSON: " + rec.error).c_str(), out);
  }
  // Must come before the loop, which uses one index for both lists.
  if (rec.events.size() != want.size()) Fail("a different number of values", out + "\n" + Describe(rec.events));

  size_t dbl = 0;
  for (size_t k = 0; k < want.size(); ++k) {
    const Event& w = want[k];
    const Event& g = rec.events[k];
    if (w.kind == Event::kFloat) {
      // doubles holds only finite values, and only those have kFloat events, so dbl moves on only
      // here.
      const double v = doubles[dbl++];
      std::string text;
      corvane::common::AppendJsonDouble(text, v);
      const std::string ref = ReferenceDouble(v);
      if (text != ref) Fail("a float not in its shortest form", text + " instead of " + ref);
      double got;
      // The shortest form may have no point or exponent: 3.0 is written as 3 and read back as an
      // unsigned integer. 1e20 is written in plain digits too, but doesn't fit 64 bits and comes
      // back as a float.
      if (g.kind == Event::kFloat) got = g.d;
      else if (g.kind == Event::kInt) got = static_cast<double>(g.i);
      else if (g.kind == Event::kUint) got = static_cast<double>(g.u);
      else Fail("a float read back as something else", out);
      // Compares values, so a negative zero read back as integer 0 passes; its sign is covered by
      // the text check above.
      if (got != v) Fail("a float that does not read back to itself", text);
      continue;
    }
    bool same = g.kind == w.kind;
    if (same) {
      switch (w.kind) {
        case Event::kString:
        case Event::kKey: same = g.text == w.text; break;
        case Event::kInt: same = g.i == w.i; break;
        case Event::kUint: same = g.u == w.u; break;
        case Event::kBool: same = g.b == w.b; break;
        // For null and the container events the kind is all there is to compare.
        default: break;
      }
    }
    if (!same) Fail("a value read back differently", out + "\nwant " + Describe({w}) + "\ngot  " + Describe({g}));
  }
  return 0;
}
