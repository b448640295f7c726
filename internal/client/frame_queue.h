// FrameQueue: the bounded hand-off of frames from a client's reader to its
// processor. Capacity counts frames; each side moves a whole batch under one
// lock, so a busy feed costs one lock and at most one wake-up per batch
// rather than per frame. A queue made with a consumer lets the pusher run
// that consumer on its batch itself while nothing is queued and no batch
// is in work: an idle processor is then never woken, and a frame never
// crosses cores.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "internal/beast/message.h"

namespace corvane::client {

class FrameQueue {
 public:
  // Takes a batch and processes it; false when stopped before the end.
  using Consumer = std::function<bool(std::vector<beast::Message>&, const std::stop_token&)>;

  explicit FrameQueue(size_t capacity, Consumer consumer = {}) : capacity_(capacity), consumer_(std::move(consumer)) {
    items_.reserve(capacity);
  }
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Appends every frame of `batch` in order and empties it, waiting while the
  // queue is full; or, with a consumer and the queue idle, consumes the batch
  // on the calling thread. False when stopped first; the frames not yet
  // queued or consumed are dropped.
  bool PushAll(std::vector<beast::Message>& batch, std::stop_token stop);
  // Waits for frames and moves all of them, oldest first, into `out` (its
  // earlier content is dropped). False when stopped. The frames are in work
  // until the next call: no pusher consumes a batch of its own meanwhile,
  // so frames are consumed in the order they were pushed.
  bool PopAll(std::vector<beast::Message>& out, std::stop_token stop);

  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  const Consumer consumer_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::vector<beast::Message> items_;
  bool popped_ = false;     // the last PopAll's frames are in work
  bool consuming_ = false;  // a pusher consumes its own batch
};

}  // namespace corvane::client
