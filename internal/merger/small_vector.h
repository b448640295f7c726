// SmallVector<T, N>: a vector of trivially copyable T that keeps up to N
// elements inside itself and moves to the heap beyond.
//
// An aircraft is heard by a handful of receivers, and their levels are read
// on every record: kept inside the aircraft's own entry, they come with the
// lines the merge loads anyway instead of costing a miss of their own.
// The elements live where the object does, so it neither copies nor moves.
#pragma once

#include <cstddef>
#include <cstring>
#include <cstdint>
#include <type_traits>

namespace corvane::merger {

template <typename T, size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SmallVector() = default;
  ~SmallVector() {
    if (data_ != inline_) delete[] data_;
  }
  SmallVector(const SmallVector&) = delete;
  SmallVector& operator=(const SmallVector&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  // Inserts `value` before position `pos` (0 up to size()).
  void insert(size_t pos, const T& value) {
    if (size_ == capacity_) grow();
    std::memmove(static_cast<void*>(data_ + pos + 1), data_ + pos, (size_ - pos) * sizeof(T));
    data_[pos] = value;
    ++size_;
  }

 private:
  void grow() {
    T* bigger = new T[2 * capacity_];
    std::memcpy(static_cast<void*>(bigger), data_, size_ * sizeof(T));
    if (data_ != inline_) delete[] data_;
    data_ = bigger;
    capacity_ *= 2;
  }

  // The header is two words, so the first elements share its cache line.
  T* data_ = inline_;  // inline_, or a heap block of capacity_ elements
  uint32_t size_ = 0;
  uint32_t capacity_ = N;
  T inline_[N];
};

}  // namespace corvane::merger
