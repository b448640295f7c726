/*
 * Serves bytes from memory or from a file descriptor, in pieces no larger than the caller asks
 * for, and reports the end as an error instead of a count of zero.
 */
#include "internal/beast/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::beast {

using common::Error;
using common::Result;

// A max_chunk of 0 becomes 1, or Read would return zero bytes without an error and its caller
// would never get ahead.
MemoryStream::MemoryStream(std::vector<uint8_t> bytes, Error final_error, size_t max_chunk)
    : bytes_(std::move(bytes)), final_error_(std::move(final_error)), max_chunk_(std::max<size_t>(max_chunk, 1)) {}

Result<size_t> MemoryStream::Read(uint8_t* buf, size_t n) {
  // The position stays at the end, so later reads fail the same way until Rewind.
  if (pos_ >= bytes_.size()) return final_error_ ? final_error_ : Error::EndOfStream();
  size_t k = std::min({n, bytes_.size() - pos_, max_chunk_});
  std::memcpy(buf, bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::unique_ptr<FileStream>> FileStream::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  return std::unique_ptr<FileStream>(new FileStream(fd));
}

FileStream::~FileStream() { ::close(fd_); }

Result<size_t> FileStream::Read(uint8_t* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k > 0) return static_cast<size_t>(k);
    if (k == 0) return Error::EndOfStream();
    // A signal came before any byte was read, so nothing is lost by asking again.
    if (errno == EINTR) continue;
    return Error::FromErrno(errno, "read");
  }
}

Result<int64_t> FileStream::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Error::FromErrno(errno, "stat");
  return static_cast<int64_t>(st.st_size);
}

}  // namespace corvane::beast
