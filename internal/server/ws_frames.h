// WebSocket framing for the lean stream, after the handshake: the lean
// stream sends each message to every client as the same bytes, compressed
// once (permessage-deflate without context takeover), which a per-connection
// WebSocket layer cannot do. So lean connections write their own frames and
// read the client's with FrameReader.
//
//   std::string header = frameHeader(payload.size(), /*compressed=*/true);
//   FrameReader reader(kMaxClientMessage);
//   reader.Feed(bytes, [&](FrameReader::Event e, std::string_view payload) { ... });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::server {

// Opcodes (RFC 6455, 5.2).
inline constexpr uint8_t kOpText = 0x1;
inline constexpr uint8_t kOpClose = 0x8;
inline constexpr uint8_t kOpPing = 0x9;
inline constexpr uint8_t kOpPong = 0xA;

// Close codes (RFC 6455, 7.4.1).
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseTooBig = 1009;

// The header of one unmasked, final server frame of `length` payload bytes;
// `compressed` sets RSV1 (a permessage-deflate message).
std::string frameHeader(uint8_t opcode, size_t length, bool compressed = false);

// Client frames, fed in pieces as they arrive. Data messages are checked and
// dropped; what the connection must answer comes out as events.
class FrameReader {
 public:
  enum class Event {
    Ping,   // answer with a pong carrying `payload`
    Close,  // the client closes; `payload` is its close body (echo it)
    Fail,   // protocol broken or message too large: close with code()
  };
  using Sink = std::function<void(Event, std::string_view payload)>;

  // `max_message`: the largest data message a client may send. `deflate`:
  // permessage-deflate was agreed, so a data message may have RSV1.
  FrameReader(size_t max_message, bool deflate) : max_message_(max_message), deflate_(deflate) {}

  // Consumes all of `bytes`; after Fail or Close nothing more is read.
  void Feed(std::string_view bytes, const Sink& sink);
  uint16_t code() const { return code_; }
  bool done() const { return done_; }

 private:
  void FrameComplete(const Sink& sink);
  void Fail(uint16_t code, const Sink& sink);

  const size_t max_message_;
  const bool deflate_;
  std::string header_;  // bytes of the header read so far
  size_t header_need_ = 2;
  bool in_payload_ = false;
  uint8_t opcode_ = 0;
  bool fin_ = false;
  uint64_t remaining_ = 0;
  uint8_t mask_[4] = {};
  size_t mask_at_ = 0;
  std::string control_;      // payload of a control frame (unmasked)
  bool in_message_ = false;  // inside a fragmented data message
  uint64_t message_size_ = 0;
  uint16_t code_ = 0;
  bool done_ = false;
};

// The Sec-WebSocket-Extensions answer when one of the client's offers (the
// field values in `offered`) is a permessage-deflate we can serve: each
// message compressed on its own with a 32 KiB window; nothing otherwise.
std::optional<std::string> acceptDeflate(const std::vector<std::string_view>& offered);

// `text` as one permessage-deflate message body (raw deflate, the final
// empty block's 00 00 FF FF removed), compressed on its own with libdeflate;
// empty when that fails. With `threads` above 1 a text of several pieces is
// compressed a piece per thread at once, each piece without the one before it
// as its window (libdeflate takes no dictionary). The push uses one thread:
// libdeflate on one costs a big picture no more time than zlib on four did.
inline constexpr size_t kDeflatePiece = size_t{1} << 20;
inline constexpr size_t kDeflateThreads = 1;
std::string deflateMessage(std::string_view text, int level, size_t threads = kDeflateThreads);

}  // namespace corvane::server
