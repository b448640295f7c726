// JsonWriter: a streaming JSON writer that appends straight to a std::string.
//
// Commas and colons are placed automatically. Output conventions: times as
// RFC 3339 in the local zone (nine fraction digits at most, trailing zeros
// removed, "Z" for a zero offset, the never-set time as 0001-01-01T00:00:00Z);
// floats in their shortest round-trip form, plain from 1e-6 up to 1e21 and in
// exponent form outside; <, >, &, U+2028 and U+2029 escaped; invalid UTF-8
// replaced by U+FFFD. A NaN or infinite float has no JSON form: ok() turns
// false and the caller must discard the whole body.
//
//   std::string body;
//   JsonWriter w(body);
//   w.BeginObject(); w.Key("count"); w.Int(2); w.EndObject();
//   if (!w.ok()) body.clear();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/time.h"

namespace corvane::common {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }

  // An object member's key; the next call writes its value.
  void Key(std::string_view key);
  // A key known to need no escaping (a literal such as "lat"): no scan.
  void PlainKey(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  void Time(const common::Time& t);
  // A value already serialised by these same conventions.
  void Raw(std::string_view json);

  // False once a NaN or infinite float was written.
  bool ok() const { return ok_; }

  std::string& buffer() { return out_; }

 private:
  // Zone cache: the local UTC offset and the formatted date and time of day
  // up to the minute, valid for one UTC minute.
  struct MinuteCache {
    int64_t minute = INT64_MIN;
    char prefix[24];  // "YYYY-MM-DDTHH:MM:"
    int prefix_len = 0;
    char zone[8];  // "Z" or "+HH:MM"
    int zone_len = 0;
    bool valid = false;
  };

  void Open(char c) {
    Separate();
    out_.push_back(c);
    need_comma_ = false;
  }
  void Close(char c) {
    out_.push_back(c);
    need_comma_ = true;
  }
  void Separate() {
    if (need_comma_) out_.push_back(',');
  }
  void Value() { need_comma_ = true; }
  void AppendEscaped(std::string_view s);
  void FillMinute(int64_t minute);

  std::string& out_;
  bool need_comma_ = false;
  bool ok_ = true;
  MinuteCache cache_;
};

// Appends `t` as RFC 3339 text (as JsonWriter::Time writes it, without quotes).
void AppendRFC3339(std::string& out, const Time& t);
// The shortest round-trip text of a finite double, as JsonWriter writes it.
void AppendJsonDouble(std::string& out, double v);

}  // namespace corvane::common
