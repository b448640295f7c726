// ReadFrames: the reader of one client connection. It cuts the stream into
// frames and hands them to the processor's queue in batches: the frames
// parsed out of one read of the socket go over together, just before the
// next read (which may block), so batching never holds a frame back.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

#include "internal/beast/stream.h"
#include "internal/client/frame_queue.h"
#include "internal/common/bounded_queue.h"
#include "internal/common/error.h"

namespace corvane::client {

// A batch is handed over once it holds kBatchFrames frames, even within one
// read; each read of the socket asks for up to kReadBytes. A busy feed fills
// both, so the reader wakes once per thousand frames or so, not per 190.
inline constexpr size_t kBatchFrames = 1024;
inline constexpr size_t kReadBytes = 64 * 1024;
// Long batches and reads are this many times as long.
inline constexpr size_t kLongFactor = 8;

// Reads until the first error. The end of the stream and a closed connection
// end it silently; any other error is reported once into `errors` as
// "parser error from <sourceID>: <error>", with the error still reachable.
// Frames read before the error are handed over first. A stop ends every wait.
// Frames name their source by `sourceID` itself, which must outlive them.
// `longBatches`, when given, is asked after each hand-off: while it says so,
// the batches and reads that follow are long ones.
void ReadFrames(beast::ByteStream& conn, const std::string& sourceID, FrameQueue& frames,
                common::BoundedQueue<common::Error>& errors, std::stop_token stop,
                const std::function<bool()>& longBatches = {});
// Not for a name that dies with the call.
void ReadFrames(beast::ByteStream& conn, const std::string&& sourceID, FrameQueue& frames,
                common::BoundedQueue<common::Error>& errors, std::stop_token stop,
                const std::function<bool()>& longBatches = {}) = delete;

}  // namespace corvane::client
