// Result<T>: a value or an Error, the return form of every operation that can fail.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "internal/common/error.h"

namespace corvane::common {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}                                    // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) { assert(std::get<Error>(v_)); }  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace corvane::common
