// DefaultInitAllocator: a vector allocator whose emplace_back() with no
// arguments default-initialises instead of value-initialising.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace corvane::client {

// A record with default member initialisers then gets only those written: a
// value-initialised one is zero-filled whole first (a `rep stos` over every
// byte), which a slot refilled per frame pays each time.
template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
 public:
  using std::allocator<T>::allocator;
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this), p,
                                                        std::forward<Args>(args)...);
  }
};

}  // namespace corvane::client
