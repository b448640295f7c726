// Ring<T>: a growable FIFO in one contiguous block, cheap at both ends.
#pragma once

#include <cstddef>
#include <vector>

namespace corvane::merger {

template <typename T>
class Ring {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& front() const { return buf_[head_]; }
  const T& back() const { return buf_[(head_ + size_ - 1) & (buf_.size() - 1)]; }
  const T& operator[](size_t i) const { return buf_[(head_ + i) & (buf_.size() - 1)]; }

  // Asks for the lines of both ends, where the next push and pop go.
  void prefetch() const {
    if (buf_.empty()) return;
    __builtin_prefetch(&buf_[(head_ + size_) & (buf_.size() - 1)], 1);
    __builtin_prefetch(&buf_[head_], 0);
  }
  void push_back(const T& v) {
    if (size_ == buf_.size()) Grow();
    buf_[(head_ + size_) & (buf_.size() - 1)] = v;
    ++size_;
    // Both ends move on slowly and are cold by the next call: warm them.
    __builtin_prefetch(&buf_[(head_ + size_) & (buf_.size() - 1)], 1);
    __builtin_prefetch(&buf_[head_], 0);
  }
  void pop_front() {
    head_ = (head_ + 1) & (buf_.size() - 1);
    --size_;
  }

 private:
  void Grow() {
    std::vector<T> bigger(buf_.empty() ? 16 : buf_.size() * 2);  // sizes stay powers of two
    for (size_t i = 0; i < size_; ++i) bigger[i] = (*this)[i];
    buf_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace corvane::merger
