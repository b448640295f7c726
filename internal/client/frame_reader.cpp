#include "internal/client/frame_reader.h"

#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/beast/parser.h"

namespace corvane::client {
namespace {

using common::Error;
using common::ErrorKind;

// Hands over a batch once it is this long, even within one read; as long as
// the client's merge runs, so that a busy feed fills them.
constexpr size_t kMaxBatch = 1024;
// Bytes asked for per read of the socket: a busy feed fills it, so the reader
// sleeps and wakes once per few thousand frames rather than per 190.
constexpr size_t kReadSize = 64 * 1024;

// The connection as the parser sees it: before each read of the socket the
// frames parsed so far are handed over.
class HandOffStream final : public beast::ByteStream {
 public:
  HandOffStream(beast::ByteStream& inner, std::function<bool()> flush) : inner_(inner), flush_(std::move(flush)) {}

  common::Result<size_t> Read(uint8_t* buf, size_t n) override {
    if (!flush_()) return Error::New("reader stopped", ErrorKind::kCanceled);
    return inner_.Read(buf, n);
  }

 private:
  beast::ByteStream& inner_;
  std::function<bool()> flush_;
};

}  // namespace

void ReadFrames(beast::ByteStream& conn, const std::string& sourceID, FrameQueue& frames,
                common::BoundedQueue<Error>& errors, std::stop_token stop) {
  std::vector<beast::Message> batch;
  batch.reserve(kMaxBatch);
  auto flush = [&] { return batch.empty() || frames.PushAll(batch, stop); };
  HandOffStream stream(conn, flush);
  // Frames name their source by the caller's string: they outlive this
  // reader in the queue.
  beast::Parser parser(stream, &sourceID, beast::ReaderMode::kServer, kReadSize);
  for (;;) {
    // Frames whole in the buffer are parsed straight into the batch; the
    // rest, and every read of the socket, go through ReadMessage.
    parser.ReadBufferedFrames(batch, kMaxBatch);
    if (batch.size() >= kMaxBatch) {
      if (!flush()) return;
      continue;
    }
    auto msg = parser.ReadMessage();
    if (!msg) {
      const Error& err = msg.error();
      if (!flush()) return;
      if (err.kind() == ErrorKind::kEndOfStream || err.Is(ErrorKind::kClosedPipe) || err.Is(ErrorKind::kCanceled)) {
        return;
      }
      errors.Push(Error::Wrap(fmt::format("parser error from {}: ", sourceID), err), stop);
      return;
    }
    batch.push_back(std::move(*msg));
    if (batch.size() >= kMaxBatch && !flush()) return;
  }
}

}  // namespace corvane::client
