#include "internal/client/frame_queue.h"

#include <algorithm>
#include <iterator>

namespace corvane::client {

bool FrameQueue::PushAll(std::vector<beast::Message>& batch, std::stop_token stop) {
  if (consumer_ && !batch.empty()) {
    std::unique_lock lock(mu_);
    if (items_.empty() && !popped_ && !consuming_) {
      consuming_ = true;
      lock.unlock();
      const bool done = consumer_(batch, stop);
      batch.clear();
      lock.lock();
      consuming_ = false;
      // Only another pusher can have queued frames meanwhile; they waited for us.
      const bool queued = !items_.empty();
      lock.unlock();
      if (queued) not_empty_.notify_one();
      return done;
    }
  }
  size_t done = 0;
  while (done < batch.size()) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait(lock, stop, [&] { return items_.size() < capacity_; })) break;
    const size_t n = std::min(capacity_ - items_.size(), batch.size() - done);
    const bool was_empty = items_.empty();
    auto first = batch.begin() + static_cast<std::ptrdiff_t>(done);
    items_.insert(items_.end(), std::make_move_iterator(first), std::make_move_iterator(first + n));
    done += n;
    lock.unlock();
    if (was_empty) not_empty_.notify_one();
  }
  const bool all = done == batch.size();
  batch.clear();
  return all;
}

bool FrameQueue::PopAll(std::vector<beast::Message>& out, std::stop_token stop) {
  out.clear();
  std::unique_lock lock(mu_);
  popped_ = false;
  if (!not_empty_.wait(lock, stop, [&] { return !items_.empty() && !consuming_; })) return false;
  // The two buffers trade places, so neither side allocates once both have grown.
  out.swap(items_);
  popped_ = true;
  lock.unlock();
  not_full_.notify_one();
  return true;
}

size_t FrameQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace corvane::client
