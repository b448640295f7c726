// AircraftTable<E>: ICAO address -> E, open addressing with linear probing.
//
// The per-record lookup is the first cache miss of every merge; a flat table
// of {key, pointer} finds the entry with one probe into warm memory and one
// load of the entry itself. Entries are heap objects and never move.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "internal/common/address_hash.h"

namespace corvane::merger {

template <typename E>
class AircraftTable {
 public:
  size_t size() const { return size_; }

  E* find(uint32_t key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.entry) return nullptr;
      if (s.key == key) return s.entry.get();
    }
  }

  // The entry for key, created (value-initialised) when absent; second is
  // true when it was created.
  std::pair<E*, bool> try_emplace(uint32_t key) {
    if ((size_ + 1) * 2 > slots_.size()) Rehash(slots_.empty() ? 64 : slots_.size() * 2);
    size_t i = Home(key);
    for (;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.entry) break;
      if (s.key == key) return {s.entry.get(), false};
    }
    slots_[i].key = key;
    slots_[i].entry = std::make_unique<E>();
    ++size_;
    return {slots_[i].entry.get(), true};
  }

  // f(key, const E&) for every entry, in no defined order.
  template <typename F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.entry) f(s.key, *s.entry);
    }
  }

  // Removes the entries for which pred(key, const E&) is true.
  template <typename P>
  void erase_if(P&& pred) {
    bool any = false;
    for (Slot& s : slots_) {
      if (s.entry && pred(s.key, *s.entry)) {
        s.entry.reset();
        --size_;
        any = true;
      }
    }
    // Holes would break probe chains: lay the survivors out again.
    if (any) Rehash(slots_.size());
  }

 private:
  struct Slot {
    uint32_t key = 0;
    std::unique_ptr<E> entry;
  };

  size_t Home(uint32_t key) const { return common::AddressHash(key) & mask_; }

  void Rehash(size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(capacity);
    mask_ = capacity - 1;
    for (Slot& s : old) {
      if (!s.entry) continue;
      size_t i = Home(s.key);
      while (slots_[i].entry) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;  // size a power of two, at most half full
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace corvane::merger
