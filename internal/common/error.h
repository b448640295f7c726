// Error values returned beside results. An error that wraps another keeps the
// inner one reachable, so callers can ask what lies underneath ("is this the
// end of the stream?") without parsing text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::common {

// What an error is, for callers that react to the kind rather than the text.
enum class ErrorKind {
  kOther,
  kEndOfStream,    // the stream ended at a frame boundary
  kUnexpectedEOF,  // the stream ended inside a frame
  kClosedPipe,     // the stream was closed on our side
  kTimeout,
  kCanceled,
  kConnectionReset,
};

class Error {
 public:
  // No error.
  Error() = default;

  static Error New(std::string message, ErrorKind kind = ErrorKind::kOther);
  // "prefix" + inner text; Is() and Unwrap() still see the inner error.
  static Error Wrap(std::string prefix, const Error& inner, ErrorKind kind = ErrorKind::kOther);
  static Error EndOfStream();
  static Error UnexpectedEOF();
  // An error from errno, with the system's text.
  static Error FromErrno(int err, std::string_view context = {});

  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& message() const;
  // The kind of this error itself (not of what it wraps).
  ErrorKind kind() const { return impl_ ? impl_->kind : ErrorKind::kOther; }
  // True when this error or any error it wraps is of that kind.
  bool Is(ErrorKind kind) const;
  // The wrapped error, or an empty Error.
  Error Unwrap() const;

 private:
  struct Impl {
    std::string message;
    ErrorKind kind;
    std::shared_ptr<const Impl> inner;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace corvane::common
