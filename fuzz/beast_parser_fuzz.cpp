// Beast reader in both modes against a plain reference reader written from
// the wire format, over the whole input at once and in small reads (so frames
// and escapes straddle the 4096-byte buffer and the read boundaries), and
// ParseStream's queue and error reports.
//
// Input: one control byte (bits 0-1: how the stream ends, bits 2-7: the size
// of the small reads), then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/beast/parser.h"
#include "internal/common/bounded_queue.h"

namespace {

using corvane::beast::MemoryStream;
using corvane::beast::Message;
using corvane::beast::Parser;
using corvane::beast::ReaderMode;
using corvane::common::Error;
using corvane::common::ErrorKind;

// Bounds the read loops, so a reader that never reaches the end is reported instead of hanging.
// Each outcome before the end takes at least two bytes of input.
constexpr size_t kMaxCalls = 1 << 14;

// Aborting is what makes libFuzzer count the input as a crash and keep it.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "beast_parser_fuzz: %s\n", what);
  std::abort();
}

// One ReadMessage outcome, with the fields a frame carries on the wire.
struct Outcome {
  bool ok = false;
  uint8_t type = 0;
  uint64_t timestamp = 0;
  uint8_t signal = 0;
  std::vector<uint8_t> payload;
  ErrorKind kind = ErrorKind::kOther;
  std::string text;

  // Compares every field, so two failures match only if both kind and text agree.
  bool operator==(const Outcome&) const = default;
};

// The format read straight off a byte vector: 0x1A starts a frame; inside a
// frame a doubled 0x1A is one byte, a lone one is itself.
class Reference {
 public:
  // Keeps a reference to the bytes, which must outlive this object.
  Reference(const std::vector<uint8_t>& bytes, Error end, ReaderMode mode)
      : b_(bytes), end_(std::move(end)), mode_(mode) {}

  Outcome Next() {
    for (;;) {
      while (i_ < b_.size() && b_[i_] != 0x1A) ++i_;
      if (i_ == b_.size()) return End();
      ++i_;
      if (i_ == b_.size()) return End();
      const uint8_t type = b_[i_++];
      size_t len = 0;
      if (type == '1') len = 2;
      if (type == '2') len = 7;
      if (type == '3') len = 14;
      if (len == 0) {
        // Only the marker and the type byte are consumed here. What follows is searched for the
        // next 0x1A like any other bytes, so a status body is not skipped as a unit. Server mode
        // reports other unknown types, and the following call goes on from the same place.
        if (type == '4' || mode_ == ReaderMode::kDump) continue;
        char text[64];
        std::snprintf(text, sizeof text, "unknown message type: 0x%02x", type);
        return Outcome{false, 0, 0, 0, {}, ErrorKind::kOther, text};
      }
      Outcome o;
      o.ok = true;
      o.type = type;
      uint8_t ts[6];
      // A field that fails has used up the input, so the partial frame is dropped and the next
      // call returns the end.
      if (auto e = Field(ts, 6)) return *e;
      // Most significant byte first: 00 00 00 00 01 02 gives 258.
      for (uint8_t t : ts) o.timestamp = o.timestamp << 8 | t;
      if (auto e = Field(&o.signal, 1)) return *e;
      o.payload.resize(len);
      if (auto e = Field(o.payload.data(), len)) return *e;
      return o;
    }
  }

 private:
  Outcome End() const { return Outcome{false, 0, 0, 0, {}, end_.kind(), end_.message()}; }

  std::optional<Outcome> Field(uint8_t* out, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      if (i_ == b_.size()) {
        // A plain end of stream becomes an unexpected one only inside a field. Three bytes of the
        // timestamp and then the end is unexpected; a stop right after the sixth is the ordinary
        // end. Any other stream error is passed on as it is, wherever it strikes.
        if (k == 0 || end_.kind() != ErrorKind::kEndOfStream) return End();
        Error e = Error::UnexpectedEOF();
        return Outcome{false, 0, 0, 0, {}, e.kind(), e.message()};
      }
      out[k] = b_[i_++];
      // 1A 1A yields one 0x1A, while 1A 31 yields both bytes, the second as the next data byte. A
      // 0x1A that ends the input is also kept.
      if (out[k] == 0x1A && i_ < b_.size() && b_[i_] == 0x1A) ++i_;
    }
    return std::nullopt;
  }

  const std::vector<uint8_t>& b_;
  const Error end_;
  const ReaderMode mode_;
  size_t i_ = 0;
};

Outcome FromParser(corvane::common::Result<Message>&& r, const std::string& id) {
  Outcome o;
  if (!r) {
    o.kind = r.error().kind();
    o.text = r.error().message();
    return o;
  }
  const Message& m = *r;
  // Receive time and source are not part of Outcome, because the reference has no such values, so
  // they are checked here.
  if (m.ReceivedAt.IsZero()) Fail("frame without a receive time");
  if (m.SourceID() != id) Fail("frame with the wrong source");
  if (m.Timestamp >> 48) Fail("timestamp wider than 48 bits");
  o.ok = true;
  o.type = m.Type;
  o.timestamp = m.Timestamp;
  o.signal = m.Signal;
  o.payload.assign(m.Data.begin(), m.Data.end());
  return o;
}

// Kind and text must both match, so an unknown type or a frame cut short does not pass for the
// stream's end and reading goes on.
bool IsEnd(const Outcome& o, const Error& end) { return !o.ok && o.kind == end.kind() && o.text == end.message(); }

// Every outcome up to and including the stream's own end.
std::vector<Outcome> ReadAll(const std::vector<uint8_t>& bytes, const Error& end, ReaderMode mode, size_t chunk) {
  MemoryStream stream(bytes, end, chunk);
  Parser parser(stream, "fz", mode);
  std::vector<Outcome> out;
  for (size_t n = 0; n < kMaxCalls; ++n) {
    out.push_back(FromParser(parser.ReadMessage(), "fz"));
    if (IsEnd(out.back(), end)) {
      // The end sticks.
      if (!IsEnd(FromParser(parser.ReadMessage(), "fz"), end)) Fail("a read after the end did not end");
      return out;
    }
  }
  Fail("the reader did not reach the end of a finite stream");
}

std::vector<Outcome> ReferenceAll(const std::vector<uint8_t>& bytes, const Error& end, ReaderMode mode) {
  Reference ref(bytes, end, mode);
  std::vector<Outcome> out;
  for (size_t n = 0; n < kMaxCalls; ++n) {
    out.push_back(ref.Next());
    if (IsEnd(out.back(), end)) return out;
  }
  Fail("the reference did not end");
}

void CheckParseStream(const std::vector<uint8_t>& bytes, const Error& end, ReaderMode mode, size_t chunk,
                      const std::vector<Outcome>& expected) {
  MemoryStream stream(bytes, end, chunk);
  Parser parser(stream, "fz", mode);
  // ReferenceAll lists at most this many outcomes, the last of them the end, so all expected
  // frames fit in the queue.
  corvane::common::BoundedQueue<Message> frames(kMaxCalls);
  corvane::common::BoundedQueue<Error> errors(10);
  parser.ParseStream(frames, errors);

  size_t i = 0;
  while (auto m = frames.TryPop()) {
    if (i >= expected.size() || !expected[i].ok) Fail("ParseStream queued a frame past the first error");
    if (FromParser(std::move(*m), "fz") != expected[i]) Fail("ParseStream queued a different frame");
    ++i;
  }
  // i now counts the queued frames, so expected[i] must be the first failure. The list ends with
  // the stream's end, so there is always one.
  if (i >= expected.size() || expected[i].ok) Fail("ParseStream stopped before the first error");
  const Outcome& first = expected[i];
  // A plain end and a closed pipe are ordinary ways to stop. A reset, an unknown type in server
  // mode or a frame cut inside a field must be reported exactly once.
  const bool silent = first.kind == ErrorKind::kEndOfStream || first.kind == ErrorKind::kClosedPipe;
  std::optional<Error> reported = errors.TryPop();
  if (silent) {
    if (reported) Fail("ParseStream reported a plain end");
    return;
  }
  if (!reported) Fail("ParseStream did not report an error");
  if (reported->message() != "parser error from fz: " + first.text) Fail("ParseStream's report has the wrong text");
  if (reported->Unwrap().message() != first.text) Fail("ParseStream's report does not keep the inner error");
  if (errors.TryPop()) Fail("ParseStream reported twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::vector<uint8_t> bytes(data + 1, data + size);

  Error end;
  // Values 0 and 1 both give the plain end. Control 0x83, for example, ends with a closed pipe and
  // has c = 32, so it reads 127 bytes at a time.
  switch (control & 3) {
    case 2: end = Error::New("read tcp: connection reset by peer", ErrorKind::kConnectionReset); break;
    case 3: end = Error::New("use of closed network connection", ErrorKind::kClosedPipe); break;
    default: end = Error::EndOfStream(); break;
  }
  // Small reads of 1 to 32 bytes, or large ones of 127 to 4064.
  const size_t c = control >> 2;
  const size_t chunk = c < 32 ? c + 1 : (c - 31) * 127;

  for (ReaderMode mode : {ReaderMode::kServer, ReaderMode::kDump}) {
    // One expected list serves all three checks, since the size of the reads must not change the
    // outcome.
    const std::vector<Outcome> expected = ReferenceAll(bytes, end, mode);
    if (ReadAll(bytes, end, mode, SIZE_MAX) != expected) Fail("reader differs from the reference (one read)");
    if (ReadAll(bytes, end, mode, chunk) != expected) Fail("reader differs from the reference (small reads)");
    CheckParseStream(bytes, end, mode, chunk, expected);
  }
  return 0;
}
