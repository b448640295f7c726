// ByteStream: the byte source under a Parser. A file, a TCP connection and an
// in-memory buffer each provide one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/result.h"

namespace corvane::beast {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one and at most n bytes, or fails; the end of the stream is
  // Error::EndOfStream().
  virtual common::Result<size_t> Read(uint8_t* buf, size_t n) = 0;
};

// Bytes held in memory; after them, the end of the stream or a given error.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::vector<uint8_t> bytes, common::Error final_error = {}, size_t max_chunk = SIZE_MAX);
  common::Result<size_t> Read(uint8_t* buf, size_t n) override;
  // Starts again from the first byte.
  void Rewind() { pos_ = 0; }

 private:
  std::vector<uint8_t> bytes_;
  common::Error final_error_;
  size_t max_chunk_;
  size_t pos_ = 0;
};

// A file opened for reading.
class FileStream final : public ByteStream {
 public:
  static common::Result<std::unique_ptr<FileStream>> Open(const std::string& path);
  ~FileStream() override;
  common::Result<size_t> Read(uint8_t* buf, size_t n) override;
  // The file's size in bytes.
  common::Result<int64_t> Size() const;

 private:
  explicit FileStream(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace corvane::beast
