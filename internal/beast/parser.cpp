#include "internal/beast/parser.h"

#include <cstring>

#include <fmt/format.h>

namespace corvane::beast {

using common::Error;
using common::ErrorKind;
using common::Result;

namespace {
constexpr uint8_t kEscape = 0x1A;

bool FrameType(uint8_t b) { return b >= kTypeModeAC && b <= kTypeStatus; }

// Whether any of the n bytes at p (8 <= n <= 24) is 0x1A, a word at a time:
// two or three overlapping 8-byte loads that stay inside the n bytes.
bool HasEscape(const uint8_t* p, size_t n) {
  auto escapes = [](const uint8_t* q) {
    uint64_t w;
    std::memcpy(&w, q, sizeof w);
    w ^= 0x1A1A1A1A1A1A1A1AULL;  // an escape byte becomes zero
    return (w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL;
  };
  uint64_t any = escapes(p) | escapes(p + n - 8);
  if (n > 16) any |= escapes(p + 8);
  return any != 0;
}

size_t PayloadLength(uint8_t type) {
  switch (type) {
    case kTypeModeAC: return 2;
    case kTypeModeSShort: return 7;
    case kTypeModeSLong: return 14;
    default: return 0;
  }
}
}  // namespace

Parser::Parser(ByteStream& stream, std::string source_id, ReaderMode mode, size_t buffer_size)
    : Parser(stream, nullptr, mode, buffer_size) {
  // On the heap, so frames keep a valid name when the parser is moved.
  own_source_ = std::make_unique<const std::string>(std::move(source_id));
  source_ = own_source_.get();
}

Parser::Parser(ByteStream& stream, const std::string* source_id, ReaderMode mode, size_t buffer_size)
    : stream_(stream),
      source_(source_id),
      mode_(mode),
      size_(buffer_size > 0 ? buffer_size : kBufferSize),
      buf_(new uint8_t[size_]) {}

bool Parser::Fill() {
  if (pending_error_) {
    last_error_ = std::move(pending_error_);
    pending_error_ = Error();
    return false;
  }
  auto n = stream_.Read(buf_.get(), size_);
  if (!n) {
    last_error_ = n.error();
    return false;
  }
  pos_ = 0;
  end_ = *n;
  // Every frame completed from these bytes was received when they arrived;
  // one clock reading per read instead of per frame keeps the reader fast.
  fill_time_ = common::Time::Now();
  return true;
}

bool Parser::NextUnescaped(uint8_t* b) {
  if (!Next(b)) return false;
  if (*b != kEscape) return true;
  // A doubled 0x1A is one data byte; a lone one stands for itself, and so
  // does one at the very end of the stream.
  if (pos_ == end_ && !Fill()) {
    pending_error_ = std::move(last_error_);
    last_error_ = Error();
    return true;
  }
  if (buf_[pos_] == kEscape) {
    ++pos_;
  } else if (FrameType(buf_[pos_])) {
    cut_ = true;
    return false;
  }
  return true;
}

Error Parser::ReadField(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!NextUnescaped(&out[i])) {
      if (cut_) return Error::UnexpectedEOF();  // ReadMessage goes on with the next frame
      if (last_error_.kind() == ErrorKind::kEndOfStream) {
        return i == 0 ? last_error_ : Error::UnexpectedEOF();
      }
      return last_error_;
    }
  }
  return {};
}

bool Parser::ReadBuffered(Message& out) {
  if (cut_) return false;
  const uint8_t* const buf = buf_.get();
  size_t at = pos_ + 1;  // the type byte; a frame most often starts right where the last one ended
  if (pos_ == end_ || buf[pos_] != kEscape) {
    const void* hit = std::memchr(buf + pos_, kEscape, end_ - pos_);
    if (hit == nullptr) return false;
    at = static_cast<const uint8_t*>(hit) - buf + 1;
  }
  if (at >= end_) return false;
  const size_t len = PayloadLength(buf[at]);
  const size_t body = 7 + len;  // timestamp, signal, payload: 9 to 21 bytes
  // Status frames, unknown types and frames with an escape take the long way.
  if (len == 0 || end_ - at - 1 < body || HasEscape(buf + at + 1, body)) return false;
  const uint8_t* ts = buf + at + 1;
  out.Type = buf[at];
  out.Timestamp = (uint64_t{ts[0]} << 40) | (uint64_t{ts[1]} << 32) | (uint64_t{ts[2]} << 24) |
                  (uint64_t{ts[3]} << 16) | (uint64_t{ts[4]} << 8) | uint64_t{ts[5]};
  out.Signal = ts[6];
  std::memcpy(out.Data.data(), ts + 7, len);
  out.Data.resize(len);
  out.ReceivedAt = fill_time_;
  out.Source = source_;
  pos_ = at + 1 + body;
  return true;
}

size_t Parser::ReadBufferedFrames(std::vector<Message>& out, size_t max) {
  if (cut_) return 0;
  // Locals, not members: the loop then keeps them in registers.
  const uint8_t* const buf = buf_.get();
  const size_t end = end_;
  size_t pos = pos_;
  size_t taken = 0;
  uint8_t unescaped[7 + Payload::kMaxSize];
  while (out.size() < max) {
    size_t at = pos + 1;  // the type byte; a frame most often starts right where the last one ended
    if (pos == end || buf[pos] != kEscape) {
      const void* hit = std::memchr(buf + pos, kEscape, end - pos);
      if (hit == nullptr) break;
      at = static_cast<const uint8_t*>(hit) - buf + 1;
    }
    if (at >= end) break;
    const uint8_t type = buf[at];
    const size_t len = PayloadLength(type);
    const size_t body = 7 + len;  // timestamp, signal, payload: 9 to 21 bytes
    if (len == 0 || end - at - 1 < body) break;
    const uint8_t* b = buf + at + 1;
    size_t next = at + 1 + body;
    if (HasEscape(b, body)) {
      // Only doubled escapes: a lone one (a cut frame, or a byte that stands
      // for itself) and a frame not whole yet take ReadMessage's way.
      size_t q = at + 1;
      size_t k = 0;
      for (; k < body && q < end; ++k) {
        const uint8_t c = buf[q++];
        if (c == kEscape) {
          if (q == end || buf[q] != kEscape) break;
          ++q;
        }
        unescaped[k] = c;
      }
      if (k < body) break;
      b = unescaped;
      next = q;
    }
    Message& m = out.emplace_back();
    m.Type = type;
    m.Timestamp = (uint64_t{b[0]} << 40) | (uint64_t{b[1]} << 32) | (uint64_t{b[2]} << 24) | (uint64_t{b[3]} << 16) |
                  (uint64_t{b[4]} << 8) | uint64_t{b[5]};
    m.Signal = b[6];
    // Copies of a fixed size, inlined, instead of a call with the length.
    switch (len) {
      case 14: std::memcpy(m.Data.data(), b + 7, 14); break;
      case 7: std::memcpy(m.Data.data(), b + 7, 7); break;
      default: std::memcpy(m.Data.data(), b + 7, 2); break;
    }
    m.Data.resize(len);
    m.ReceivedAt = fill_time_;
    m.Source = source_;
    pos = next;
    ++taken;
  }
  pos_ = pos;
  return taken;
}

Result<Message> Parser::ReadMessage() {
  {
    Message msg;
    if (ReadBuffered(msg)) return msg;
  }
  for (;;) {
    // Skip to the next frame start, unless a cut frame ended on one.
    for (; !cut_;) {
      if (pos_ == end_ && !Fill()) return last_error_;
      const void* hit = std::memchr(buf_.get() + pos_, kEscape, end_ - pos_);
      if (hit != nullptr) {
        pos_ = static_cast<const uint8_t*>(hit) - buf_.get() + 1;
        break;
      }
      pos_ = end_;
    }
    cut_ = false;
    uint8_t type;
    if (!Next(&type)) return last_error_;
    const size_t len = PayloadLength(type);
    if (len == 0) {
      if (type == kTypeStatus || mode_ == ReaderMode::kDump) continue;
      return Error::New(fmt::format("unknown message type: 0x{:02x}", type));
    }

    Message msg;
    msg.Type = type;
    uint8_t ts[6];
    // A frame cut short by the next one is dropped: its bytes never become
    // part of another frame.
    Error e = ReadField(ts, 6);
    if (!e) e = ReadField(&msg.Signal, 1);
    if (!e) e = ReadField(msg.Data.data(), len);
    if (cut_) continue;
    if (e) return e;
    msg.Timestamp = (uint64_t{ts[0]} << 40) | (uint64_t{ts[1]} << 32) | (uint64_t{ts[2]} << 24) |
                    (uint64_t{ts[3]} << 16) | (uint64_t{ts[4]} << 8) | uint64_t{ts[5]};
    msg.Data.resize(len);
    msg.ReceivedAt = fill_time_;
    msg.Source = source_;
    return msg;
  }
}

void Parser::ParseStream(common::BoundedQueue<Message>& frames, common::BoundedQueue<Error>& errors,
                         std::stop_token stop) {
  for (;;) {
    auto msg = ReadMessage();
    if (!msg) {
      const Error& err = msg.error();
      if (err.kind() == ErrorKind::kEndOfStream || err.Is(ErrorKind::kClosedPipe)) return;
      errors.Push(Error::Wrap(fmt::format("parser error from {}: ", *source_), err), stop);
      return;
    }
    if (!frames.Push(std::move(*msg), stop)) return;
  }
}

}  // namespace corvane::beast
