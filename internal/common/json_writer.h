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
//   w.BeginObject(); w.Key("count"); w.Int(2); w.EndObject();  // body is complete here
//   if (!w.ok()) body.clear();
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/common/time.h"

namespace corvane::common {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  // A writer into `out` that starts with what `like` knows of the local zone.
  JsonWriter(std::string& out, const JsonWriter& like) : out_(out), cache_(like.cache_) {}
  ~JsonWriter() { Flush(); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }

  // An object member's key; the next call writes its value.
  void Key(std::string_view key);
  // A key known to need no escaping (a literal such as "lat"): no scan.
  void PlainKey(std::string_view key) {
    char* p = Reserve(key.size() + 4);
    if (need_comma_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = '"';
    *p++ = ':';
    pos_ = p;
    need_comma_ = false;
  }

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  void Time(const common::Time& t);
  // A wall-clock reading alone; the clock's epoch stands for the never-set time.
  void Time(WallClock::time_point t);
  // A value already serialised by these same conventions (or several, comma
  // separated, inside an array).
  void Raw(std::string_view json);

  // The local zone's UTC offset in seconds at `t`, as Time writes it.
  long ZoneOffset(WallClock::time_point t);

  // False once a NaN or infinite float was written.
  bool ok() const { return ok_; }

  // Text is staged and reaches `out` whenever an outermost value is complete,
  // on Flush() and on destruction.
  void Flush() {
    out_.append(stage_, pos_ - stage_);
    pos_ = stage_;
  }

 private:
  static constexpr size_t kStage = 16384;

  // The local UTC offset and the formatted date and time of day up to the
  // minute, valid for one UTC minute.
  struct MinuteCache {
    int64_t minute = INT64_MIN;
    char prefix[24];  // "YYYY-MM-DDTHH:MM:"
    int prefix_len = 0;
    char zone[8];  // "Z" or "+HH:MM"
    int zone_len = 0;
    long offset = 0;  // seconds
    bool valid = false;
  };

  // Room for n more bytes (n <= kStage / 2) at the returned position.
  char* Reserve(size_t n) {
    if (static_cast<size_t>(stage_ + kStage - pos_) < n) Flush();
    return pos_;
  }
  void Put(const char* s, size_t n) {
    if (static_cast<size_t>(stage_ + kStage - pos_) < n) {
      Flush();
      if (n > kStage / 2) {
        out_.append(s, n);
        return;
      }
    }
    std::memcpy(pos_, s, n);
    pos_ += n;
  }
  // Comma before a value or an opening bracket where one is due.
  char* Begin(size_t n) {
    char* p = Reserve(n + 1);
    if (need_comma_) *p++ = ',';
    return p;
  }
  // After a complete value.
  void End(char* p) {
    pos_ = p;
    need_comma_ = true;
    if (depth_ == 0) Flush();
  }
  void Open(char c) {
    char* p = Begin(1);
    *p++ = c;
    pos_ = p;
    need_comma_ = false;
    ++depth_;
  }
  void Close(char c) {
    char* p = Reserve(1);
    *p++ = c;
    --depth_;
    End(p);
  }
  void PutEscaped(std::string_view s);
  void PutTime(WallClock::time_point wall, bool zero);
  void FillMinute(int64_t minute);

  std::string& out_;
  char* pos_ = stage_;
  int depth_ = 0;
  bool need_comma_ = false;
  bool ok_ = true;
  MinuteCache cache_;
  char stage_[kStage];
};

// Longest RFC 3339 text PutRFC3339 writes.
inline constexpr size_t kMaxRFC3339 = 48;

// `t` as RFC 3339 text, as JsonWriter::Time writes it without the quotes.
void AppendRFC3339(std::string& out, const Time& t);
char* PutRFC3339(char* p, const Time& t);  // p has room for kMaxRFC3339 bytes
// The shortest round-trip text of a finite double, as JsonWriter writes it.
void AppendJsonDouble(std::string& out, double v);
char* PutJsonDouble(char* p, double v);  // p has room for 64 bytes

}  // namespace corvane::common
