// TCP connections for the Beast readers: a dial with one deadline over name
// resolution and connect that a stop token ends at once, and a stream whose
// blocked read another thread can end with Close().
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/beast/stream.h"
#include "internal/common/time.h"

namespace corvane::beast {

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  common::Result<size_t> Read(uint8_t* buf, size_t n) override;
  // Ends any blocked Read (it then fails as a closed connection) and all later
  // ones. Safe from any thread, any number of times.
  void Close();
  int fd() const { return fd_; }
  // A Read that gets no byte for `d` fails with a kTimeout error ("no data
  // for 30s"); 0 waits for ever. Set before reading.
  void SetReadTimeout(common::Duration d);
  // Keep-alive probes after 15 s idle, so a peer that vanished without a
  // word is noticed even when the read time-out is long or off.
  void SetKeepAlive();

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  common::Duration read_timeout_{0};
};

// Splits "host:port" ("[v6]:port" too). False when malformed.
bool SplitHostPort(std::string_view address, std::string* host, std::string* port);

// Resolves and connects within `timeout` in all. A triggered stop token ends
// the attempt at once with a kCanceled error.
common::Result<std::unique_ptr<TcpStream>> DialTCP(std::string_view address, common::Duration timeout,
                                                   std::stop_token stop = {});

}  // namespace corvane::beast
