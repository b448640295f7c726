// A raw HTTP/1.1 client on 127.0.0.1 for tests: requests are sent exactly as
// written (unclean paths, odd methods), answers are read with a bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing::rawhttp {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name without regard to case), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// One connection, kept alive across requests.
class Conn {
 public:
  explicit Conn(uint16_t port);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(const std::string& bytes);
  // "METHOD target HTTP/1.1" with Host and the extra header lines.
  bool SendRequest(const std::string& method, const std::string& target,
                   const std::vector<std::string>& extra_headers = {});
  // One answer; nothing on a closed connection, a malformed answer or time-out.
  // For an answer to HEAD pass head=true: no body is read.
  std::optional<Response> Read(bool head = false, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True once the server has closed the connection (end of stream or reset)
  // within `limit`; bytes that arrive meanwhile are discarded.
  bool WaitClosed(std::chrono::milliseconds limit);
  // True when the connection is still open: nothing to read and no close.
  bool StillOpen();
  void Close();

 private:
  bool Fill(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
std::optional<Response> Request(uint16_t port, const std::string& method, const std::string& target,
                                const std::vector<std::string>& extra_headers = {});
inline std::optional<Response> Get(uint16_t port, const std::string& target) { return Request(port, "GET", target); }

}  // namespace corvane::testing::rawhttp
