// History<T>: a bounded, oldest-first sequence of points that copies in
// constant time per chunk.
//
// Points live in fixed-size chunks, counted by the histories holding them. A
// slot, once written, is never written again while another history may read
// it: appends go to fresh slots and dropping the oldest points only moves the
// start. A copy therefore shares every chunk with its original and stays
// unchanged whatever the original does later. A copy that is itself appended
// to first clones the tail chunk it shares, so neither side ever writes into
// memory the other can see. A chunk dropped from the front that no copy holds
// any more becomes the next tail chunk: a full history turns its chunks over
// without the allocator.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::merger {

// How a history keeps points of type T: as they are, unless a codec for T
// says otherwise. A codec packs a point into `Packed` and, when that cannot
// hold it exactly, puts the rest in a `Side` value that the chunk keeps
// apart (allocated with the chunk's first such point).
//   static bool Pack(const T&, Packed&, Side&): true when `Side` was used.
//   static T Unpack(const Packed&, const Side* side): `side` is the slot's
//   side value, null when the chunk has none.
template <typename T>
struct PointCodec {
  using Packed = T;
};

template <typename T>
concept PackedPoints = !std::is_same_v<typename PointCodec<T>::Packed, T>;

// Chunks of under 1 KiB stay on the allocator's per-thread fast path.
template <typename T>
inline constexpr size_t kDefaultChunk = sizeof(typename PointCodec<T>::Packed) < 960
                                            ? 960 / sizeof(typename PointCodec<T>::Packed)
                                            : 1;

// What a reader derived from the points of a full chunk (their JSON text, say),
// kept with the chunk: its points never change, so neither does the memo.
struct ChunkMemo {
  virtual ~ChunkMemo() = default;
};

namespace history_detail {

// The side values of a chunk of packed points. The block comes with the
// chunk's first such point, while copies sharing the chunk may be reading
// their own slots: they see it or nothing, never a torn pointer.
template <typename T, size_t kChunk>
struct SideSlots {
  using Side = typename PointCodec<T>::Side;
  std::atomic<Side*> values{nullptr};
  SideSlots() = default;
  SideSlots(const SideSlots&) = delete;
  SideSlots& operator=(const SideSlots&) = delete;
  ~SideSlots() { delete[] values.load(std::memory_order_relaxed); }
  const Side* all() const { return values.load(std::memory_order_acquire); }
  const Side* at(size_t i) const {
    const Side* v = all();
    return v ? v + i : nullptr;
  }
  Side& make(size_t i) {
    Side* v = values.load(std::memory_order_relaxed);  // only the writer stores it
    if (!v) {
      v = new Side[kChunk];
      values.store(v, std::memory_order_release);
    }
    return v[i];
  }
};

struct NoSide {};

}  // namespace history_detail

template <typename T, size_t kChunk = kDefaultChunk<T>>
class History {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  using Codec = PointCodec<T>;
  using Packed = typename Codec::Packed;
  static_assert(std::is_trivially_copyable_v<Packed> && std::is_trivially_destructible_v<Packed>);
  static constexpr bool kPacked = PackedPoints<T>;

  // Slots are constructed as they are appended; a new chunk is not cleared.
  struct Chunk {
    alignas(Packed) unsigned char raw[sizeof(Packed) * kChunk];
    // Set at most once while the chunk holds the same points, by whichever
    // copy's reader comes first.
    std::atomic<ChunkMemo*> memo{nullptr};
    std::atomic<uint32_t> refs{1};  // histories holding the chunk
    [[no_unique_address]] std::conditional_t<kPacked, history_detail::SideSlots<T, kChunk>, history_detail::NoSide>
        side;
    ~Chunk() { delete memo.load(std::memory_order_acquire); }
    // Ready for new points: what was derived from the old ones goes. Side
    // values stay allocated; a slot's own packed value says whether its side
    // value is read.
    void Recycle() { delete memo.exchange(nullptr, std::memory_order_acquire); }
    const Packed* slots() const { return std::launder(reinterpret_cast<const Packed*>(raw)); }
    T at(size_t i) const {
      if constexpr (kPacked) {
        return Codec::Unpack(slots()[i], side.at(i));
      } else {
        return slots()[i];
      }
    }
    void put(size_t i, const T& v) {
      if constexpr (kPacked) {
        Packed packed;
        typename Codec::Side rest;
        if (Codec::Pack(v, packed, rest)) side.make(i) = rest;
        new (raw + i * sizeof(Packed)) Packed(packed);
      } else {
        new (raw + i * sizeof(T)) T(v);
      }
    }
    void put_packed(size_t i, const Packed& packed) { new (raw + i * sizeof(Packed)) Packed(packed); }
    // The first n slots of `other`, as they are.
    void copy(const Chunk& other, size_t n) {
      for (size_t i = 0; i < n; ++i) new (raw + i * sizeof(Packed)) Packed(other.slots()[i]);
      if constexpr (kPacked) {
        if (const auto* values = other.side.all()) {
          for (size_t i = 0; i < n; ++i) side.make(i) = values[i];
        }
      }
    }
  };

  // A counted reference to a chunk. The count is read with acquire: a
  // history that finds itself the only holder sees every read the others
  // made before they let go.
  class ChunkRef {
   public:
    ChunkRef() = default;
    explicit ChunkRef(Chunk* chunk) : chunk_(chunk) {}
    ChunkRef(const ChunkRef& other) : chunk_(other.chunk_) {
      if (chunk_) chunk_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    ChunkRef(ChunkRef&& other) noexcept : chunk_(other.chunk_) { other.chunk_ = nullptr; }
    ChunkRef& operator=(const ChunkRef& other) {
      ChunkRef copy(other);
      std::swap(chunk_, copy.chunk_);
      return *this;
    }
    ChunkRef& operator=(ChunkRef&& other) noexcept {
      if (this != &other) {
        reset();
        chunk_ = other.chunk_;
        other.chunk_ = nullptr;
      }
      return *this;
    }
    ~ChunkRef() { reset(); }

    Chunk* get() const { return chunk_; }
    Chunk& operator*() const { return *chunk_; }
    Chunk* operator->() const { return chunk_; }
    explicit operator bool() const { return chunk_ != nullptr; }
    // No other history holds the chunk, and none can come to: only a copy of
    // this one could.
    bool unique() const { return chunk_->refs.load(std::memory_order_acquire) == 1; }
    void reset() {
      if (chunk_ && chunk_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete chunk_;
      chunk_ = nullptr;
    }

   private:
    Chunk* chunk_ = nullptr;
  };
  static ChunkRef NewChunk() { return ChunkRef(new Chunk); }

 public:
  // The points of one chunk, read by index.
  class ChunkPoints {
   public:
    explicit ChunkPoints(const Chunk& chunk) : chunk_(&chunk) {}
    T operator[](size_t i) const { return chunk_->at(i); }

   private:
    const Chunk* chunk_;
  };

  using value_type = T;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = T;
    struct pointer {
      T value;
      const T* operator->() const { return &value; }
    };

    const_iterator() = default;
    T operator*() const { return (*chunks_)[pos_ / kChunk]->at(pos_ % kChunk); }
    pointer operator->() const { return pointer{**this}; }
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
    const_iterator(const std::vector<ChunkRef>* chunks, size_t pos) : chunks_(chunks), pos_(pos) {}
    const std::vector<ChunkRef>* chunks_ = nullptr;
    size_t pos_ = 0;  // slot index counted from the start of the first chunk
  };

  History() = default;
  History(const History& other)
      : chunks_(other.chunks_), head_(other.head_), size_(other.size_), appended_(other.appended_) {}
  History& operator=(const History& other) {
    if (this != &other) {
      chunks_ = other.chunks_;
      head_ = other.head_;
      size_ = other.size_;
      appended_ = other.appended_;
      tail_ = nullptr;
    }
    return *this;
  }
  History(History&& other) noexcept
      : chunks_(std::move(other.chunks_)),
        head_(other.head_),
        size_(other.size_),
        appended_(other.appended_),
        tail_(other.tail_),
        spare_(std::move(other.spare_)) {
    other.clear();
  }
  History& operator=(History&& other) noexcept {
    if (this != &other) {
      chunks_ = std::move(other.chunks_);
      head_ = other.head_;
      size_ = other.size_;
      appended_ = other.appended_;
      tail_ = other.tail_;
      spare_ = std::move(other.spare_);
      other.clear();
    }
    return *this;
  }

  size_t size() const { return size_; }
  // Points appended over the history's life: the newest point is number
  // appended() - 1, the oldest appended() - size().
  uint64_t appended() const { return appended_; }
  bool empty() const { return size_ == 0; }
  T operator[](size_t i) const { return *const_iterator(&chunks_, head_ + i); }
  T front() const { return (*this)[0]; }
  T back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return const_iterator(&chunks_, head_); }
  const_iterator end() const { return const_iterator(&chunks_, head_ + size_); }

  // f(point) for every point, oldest first; cheaper than the iterators.
  template <typename F>
  void for_each(F&& f) const {
    size_t first = head_;
    size_t left = size_;
    for (const auto& chunk : chunks_) {
      if (left == 0) break;
      const size_t n = std::min(kChunk - first, left);
      for (size_t i = first; i < first + n; ++i) f(chunk->at(i));
      left -= n;
      first = 0;
    }
  }

  // Points per chunk.
  static constexpr size_t kChunkSize = kChunk;

  // f(chunk_points, first, count, memo) for each chunk, oldest first: the
  // history's points there are chunk_points[first, first + count), read as
  // chunk_points[i]. `memo` is
  // the chunk's memo slot when all of the chunk's kChunkSize points are
  // written (they never change again), null otherwise.
  template <typename F>
  void for_each_run(F&& f) const {
    size_t first = head_;
    size_t left = size_;
    for (size_t c = 0; c < chunks_.size() && left > 0; ++c) {
      Chunk& chunk = *chunks_[c];
      const size_t n = std::min(kChunk - first, left);
      const bool full = c + 1 < chunks_.size() || first + n == kChunk;
      f(ChunkPoints(chunk), first, n, full ? &chunk.memo : nullptr);
      left -= n;
      first = 0;
    }
  }

  void push_back(const T& p) {
    const size_t slot = AppendSlot();
    tail_->put(slot, p);
    CommitAppend(slot);
  }
  // A point already in its packed form, one that needs no side value.
  void push_back_packed(const Packed& p) requires kPacked {
    const size_t slot = AppendSlot();
    tail_->put_packed(slot, p);
    CommitAppend(slot);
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
      ChunkRef dropped = std::move(chunks_.front());
      chunks_.erase(chunks_.begin());
      head_ = 0;
      if (!spare_ && dropped.unique()) {
        dropped->Recycle();
        spare_ = std::move(dropped);
      }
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
    tail_ = nullptr;
  }

 private:
  // The tail chunk's slot the next point goes to, made writable by this
  // history alone.
  size_t AppendSlot() {
    const size_t end = head_ + size_;
    const size_t slot = end % kChunk;
    if (end / kChunk == chunks_.size()) {
      chunks_.push_back(spare_ ? std::move(spare_) : NewChunk());
      tail_ = chunks_.back().get();
    } else if (tail_ == nullptr) {
      // The tail chunk may be shared with the history this one was copied
      // from: continue in a private copy of its used slots.
      ChunkRef own = NewChunk();
      own->copy(*chunks_.back(), slot);
      chunks_.back() = std::move(own);
      tail_ = chunks_.back().get();
    }
    return slot;
  }
  void CommitAppend(size_t slot) {
    ++size_;
    ++appended_;
    WarmNext(slot + 1);
  }

  // The next append comes long after this one, when its cache line would be
  // cold: fetch that line now, and have the next chunk ready before it is
  // due, so appends do not wait on memory.
  void WarmNext(size_t next) {
    if (next == kChunk) {
      if (!spare_) spare_ = NewChunk();
      __builtin_prefetch(spare_->raw, 1);
      return;
    }
    const unsigned char* at = tail_->raw + next * sizeof(Packed);
    __builtin_prefetch(at, 1);
    __builtin_prefetch(at + sizeof(Packed) - 1, 1);
  }

  std::vector<ChunkRef> chunks_;
  uint32_t head_ = 0;  // index of the oldest point in chunks_[0]
  uint32_t size_ = 0;
  uint64_t appended_ = 0;
  // The last chunk when this history alone writes into it; null in a copy,
  // whose tail chunk may be shared with the original.
  Chunk* tail_ = nullptr;
  ChunkRef spare_;  // the next chunk, allocated ahead or recycled; never shared
};

}  // namespace corvane::merger
