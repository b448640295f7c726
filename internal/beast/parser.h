// Parser: cuts a Beast byte stream into frames and undoes the 0x1A escaping.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/beast/message.h"
#include "internal/beast/stream.h"
#include "internal/common/bounded_queue.h"
#include "internal/common/result.h"

namespace corvane::beast {

// The server's reader reports unknown frame types (the client reconnects); the
// dump tool's reader skips them.
enum class ReaderMode { kServer, kDump };

class Parser {
 public:
  static constexpr size_t kBufferSize = 4096;

  // The stream stays owned by the caller and must outlive the parser. Each
  // read of the stream asks for up to `buffer_size` bytes. Frames name their
  // source by the parser's copy of `source_id`: SourceID() holds while the
  // parser lives.
  Parser(ByteStream& stream, std::string source_id, ReaderMode mode = ReaderMode::kServer,
         size_t buffer_size = kBufferSize);
  // The same with a name the caller keeps: frames name their source while
  // `*source_id` lives, also after the parser is gone.
  Parser(ByteStream& stream, const std::string* source_id, ReaderMode mode, size_t buffer_size);

  // The next frame, or an error: the stream's own end (EndOfStream) at a field
  // boundary, "unexpected EOF" inside a field, the stream's read error, or (in
  // server mode) "unknown message type: 0x%02x".
  common::Result<Message> ReadMessage();
  // The next frame when it lies whole in the bytes already read and holds no
  // 0x1A: written into `out`, as ReadMessage would give it. False otherwise,
  // with nothing read (then ReadMessage reads it). Never reads the stream.
  bool ReadBuffered(Message& out);
  // The frames that lie whole in the bytes already read, appended to `out`
  // until it holds `max`, as ReadMessage would give them; a doubled 0x1A
  // inside one is undone here too. Stops before the first frame it cannot
  // take so (a status frame, a lone 0x1A, one not whole yet), which
  // ReadMessage then reads. Never reads the stream; returns how many it took.
  size_t ReadBufferedFrames(std::vector<Message>& out, size_t max);

  // Reads until the first error; frames go to `frames` (waiting while it is
  // full). A plain end of stream or a closed connection ends it silently; any
  // other error is reported once as "parser error from <id>: <error>". A stop
  // ends every wait.
  void ParseStream(common::BoundedQueue<Message>& frames, common::BoundedQueue<common::Error>& errors,
                   std::stop_token stop = {});

  const std::string& source_id() const { return *source_; }

 private:
  // Fills the buffer; false with last_error_ set when the stream failed.
  bool Fill();
  // One byte, or false on error.
  bool Next(uint8_t* b) {
    if (pos_ == end_ && !Fill()) return false;
    *b = buf_[pos_++];
    return true;
  }
  // Reads one field byte, collapsing a doubled 0x1A. False at a read error,
  // or with cut_ set at a 0x1A followed by a frame type: a well-formed stream
  // doubles every 0x1A inside a frame, so that is the next frame's start and
  // the frame being read was cut short.
  bool NextUnescaped(uint8_t* b);
  // Reads n field bytes. The error reports the end at the field's start as the
  // stream's end, and inside the field as "unexpected EOF".
  common::Error ReadField(uint8_t* out, size_t n);

  ByteStream& stream_;
  std::unique_ptr<const std::string> own_source_;  // when the parser keeps the name
  const std::string* source_;
  ReaderMode mode_;
  size_t pos_ = 0;
  size_t end_ = 0;
  common::Error last_error_;
  common::Error pending_error_;  // an error met while peeking, returned by the next fill
  bool cut_ = false;             // a frame start met inside a frame; the type byte is next
  common::Time fill_time_;       // when the buffered bytes were read from the stream
  size_t size_;
  std::unique_ptr<uint8_t[]> buf_;
};

}  // namespace corvane::beast
