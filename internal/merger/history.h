// History<T>: a bounded, oldest-first sequence of points that copies in
// constant time per chunk.
//
// Points live in fixed-size chunks held by shared pointers. A slot, once
// written, is never written again: appends go to fresh slots and dropping the
// oldest points only moves the start. A copy therefore shares every chunk with
// its original and stays unchanged whatever the original does later. A copy
// that is itself appended to first clones the tail chunk it shares, so neither
// side ever writes into memory the other can see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

namespace corvane::merger {

template <typename T, size_t kChunk = 64>
class History {
  struct Chunk {
    T items[kChunk];
  };

 public:
  using value_type = T;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const T& operator*() const { return (*chunks_)[pos_ / kChunk]->items[pos_ % kChunk]; }
    const T* operator->() const { return &**this; }
    const_iterator& operator++() {
      ++pos_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++pos_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.pos_ == b.pos_; }

   private:
    friend class History;
    const_iterator(const std::vector<std::shared_ptr<Chunk>>* chunks, size_t pos) : chunks_(chunks), pos_(pos) {}
    const std::vector<std::shared_ptr<Chunk>>* chunks_ = nullptr;
    size_t pos_ = 0;  // slot index counted from the start of the first chunk
  };

  History() = default;
  History(const History& other) : chunks_(other.chunks_), head_(other.head_), size_(other.size_), own_tail_(false) {}
  History& operator=(const History& other) {
    if (this != &other) {
      chunks_ = other.chunks_;
      head_ = other.head_;
      size_ = other.size_;
      own_tail_ = false;
    }
    return *this;
  }
  History(History&&) noexcept = default;
  History& operator=(History&&) noexcept = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return *const_iterator(&chunks_, head_ + i); }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return const_iterator(&chunks_, head_); }
  const_iterator end() const { return const_iterator(&chunks_, head_ + size_); }

  void push_back(const T& p) {
    const size_t end = head_ + size_;
    const size_t chunk = end / kChunk;
    if (chunk == chunks_.size()) {
      chunks_.push_back(std::make_shared<Chunk>());
      own_tail_ = true;
    } else if (!own_tail_) {
      chunks_.back() = std::make_shared<Chunk>(*chunks_.back());
      own_tail_ = true;
    }
    chunks_[chunk]->items[end % kChunk] = p;
    ++size_;
  }

  // Drops the oldest point.
  void pop_front() {
    if (size_ == 0) return;
    --size_;
    if (size_ == 0) {
      clear();
      return;
    }
    if (++head_ == kChunk) {
      chunks_.erase(chunks_.begin());
      head_ = 0;
    }
  }

  // Drops the oldest points until at most `limit` remain.
  void trim(size_t limit) {
    while (size_ > limit) pop_front();
  }

  void clear() {
    chunks_.clear();
    head_ = 0;
    size_ = 0;
    own_tail_ = true;
  }

 private:
  std::vector<std::shared_ptr<Chunk>> chunks_;
  uint32_t head_ = 0;  // index of the oldest point in chunks_[0]
  uint32_t size_ = 0;
  bool own_tail_ = true;  // false while the tail chunk may be shared with a copy's original
};

}  // namespace corvane::merger
