// FrameQueue: the bounded hand-off of frames from a client's reader to its
// processor. Capacity counts frames; each side moves a whole batch under one
// lock, so a busy feed costs one lock and at most one wake-up per batch
// rather than per frame.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <vector>

#include "internal/beast/message.h"

namespace corvane::client {

class FrameQueue {
 public:
  explicit FrameQueue(size_t capacity) : capacity_(capacity) { items_.reserve(capacity); }
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Appends every frame of `batch` in order and empties it, waiting while the
  // queue is full. False when stopped first; the frames not yet queued are
  // dropped.
  bool PushAll(std::vector<beast::Message>& batch, std::stop_token stop);
  // Waits for frames and moves all of them, oldest first, into `out` (its
  // earlier content is dropped). False when stopped.
  bool PopAll(std::vector<beast::Message>& out, std::stop_token stop);

  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::vector<beast::Message> items_;
};

}  // namespace corvane::client
