// ReadFrames: the reader of one client connection. It cuts the stream into
// frames and hands them to the processor's queue in batches: the frames
// parsed out of one read of the socket go over together, just before the
// next read (which may block), so batching never holds a frame back.
#pragma once

#include <stop_token>
#include <string>

#include "internal/beast/stream.h"
#include "internal/client/frame_queue.h"
#include "internal/common/bounded_queue.h"
#include "internal/common/error.h"

namespace corvane::client {

// Reads until the first error. The end of the stream and a closed connection
// end it silently; any other error is reported once into `errors` as
// "parser error from <sourceID>: <error>", with the error still reachable.
// Frames read before the error are handed over first. A stop ends every wait.
// Frames name their source by `sourceID` itself, which must outlive them.
void ReadFrames(beast::ByteStream& conn, const std::string& sourceID, FrameQueue& frames,
                common::BoundedQueue<common::Error>& errors, std::stop_token stop);
// Not for a name that dies with the call.
void ReadFrames(beast::ByteStream& conn, const std::string&& sourceID, FrameQueue& frames,
                common::BoundedQueue<common::Error>& errors, std::stop_token stop) = delete;

}  // namespace corvane::client
