#include "internal/client/frame_reader.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/beast/parser.h"

namespace corvane::client {
namespace {

using common::Error;
using common::ErrorKind;

// The connection as the parser sees it: before each read of the socket the
// frames parsed so far are handed over, and the read asks for no more than
// `*limit` bytes.
class HandOffStream final : public beast::ByteStream {
 public:
  HandOffStream(beast::ByteStream& inner, std::function<bool()> flush, const size_t* limit)
      : inner_(inner), flush_(std::move(flush)), limit_(limit) {}

  common::Result<size_t> Read(uint8_t* buf, size_t n) override {
    if (!flush_()) return Error::New("reader stopped", ErrorKind::kCanceled);
    return inner_.Read(buf, std::min(n, *limit_));
  }

 private:
  beast::ByteStream& inner_;
  std::function<bool()> flush_;
  const size_t* limit_;
};

}  // namespace

void ReadFrames(beast::ByteStream& conn, const std::string& sourceID, FrameQueue& frames,
                common::BoundedQueue<Error>& errors, std::stop_token stop, const std::function<bool()>& longBatches) {
  std::vector<beast::Message> batch;
  batch.reserve(kBatchFrames);
  // Short until asked: a long batch and read cost one connection alone more
  // than they save (its records no longer fit a core's cache).
  size_t maxBatch = kBatchFrames;
  size_t readBytes = kReadBytes;
  auto flush = [&] {
    const bool ok = batch.empty() || frames.PushAll(batch, stop);
    const bool wide = longBatches && longBatches();
    maxBatch = wide ? kBatchFrames * kLongFactor : kBatchFrames;
    readBytes = wide ? kReadBytes * kLongFactor : kReadBytes;
    return ok;
  };
  HandOffStream stream(conn, flush, &readBytes);
  // Frames name their source by the caller's string: they outlive this
  // reader in the queue.
  beast::Parser parser(stream, &sourceID, beast::ReaderMode::kServer, kReadBytes * kLongFactor);
  for (;;) {
    // Frames whole in the buffer are parsed straight into the batch; the
    // rest, and every read of the socket, go through ReadMessage.
    parser.ReadBufferedFrames(batch, maxBatch);
    if (batch.size() >= maxBatch) {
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
    if (batch.size() >= maxBatch && !flush()) return;
  }
}

}  // namespace corvane::client
