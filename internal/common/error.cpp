/*
 * Builds error values as chains of immutable, shared nodes. Wrap links a new node to the inner one
 * and puts both texts into its own message, and Is walks the chain by kind. Copies of an Error
 * share their node, and a null pointer stands for no error.
 */
#include "internal/common/error.h"

#include <cerrno>
#include <cstring>

namespace corvane::common {

Error Error::New(std::string message, ErrorKind kind) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), kind, nullptr}));
}

Error Error::Wrap(std::string prefix, const Error& inner, ErrorKind kind) {
  prefix += inner.message();
  return Error(std::make_shared<const Impl>(Impl{std::move(prefix), kind, inner.impl_}));
}

Error Error::EndOfStream() {
  // Built once, on first use; later calls return copies that share this node.
  static const Error eof = New("EOF", ErrorKind::kEndOfStream);
  return eof;
}

Error Error::UnexpectedEOF() {
  static const Error eof = New("unexpected EOF", ErrorKind::kUnexpectedEOF);
  return eof;
}

Error Error::FromErrno(int err, std::string_view context) {
  ErrorKind kind = ErrorKind::kOther;
  if (err == ECONNRESET) kind = ErrorKind::kConnectionReset;
  if (err == ETIMEDOUT) kind = ErrorKind::kTimeout;
  if (err == EPIPE) kind = ErrorKind::kClosedPipe;
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  return New(std::move(text), kind);
}

const std::string& Error::message() const {
  static const std::string empty;
  return impl_ ? impl_->message : empty;
}

bool Error::Is(ErrorKind kind) const {
  // Starts at this error's own kind. An empty Error matches nothing, not even kOther, although
  // kind() returns kOther for it.
  for (const Impl* e = impl_.get(); e != nullptr; e = e->inner.get()) {
    if (e->kind == kind) return true;
  }
  return false;
}

Error Error::Unwrap() const { return impl_ ? Error(impl_->inner) : Error(); }

}  // namespace corvane::common
