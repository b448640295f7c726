/*
 * Sends requests over one loopback connection and parses the answers. Received bytes collect in
 * buf_, from which Read takes one answer off the front and leaves any surplus for the next Read,
 * so answers on a kept-alive connection come out in order. Fill adds bytes to it and measures
 * against a fixed point in time shared by the whole Read. WaitClosed and StillOpen look at the
 * socket alone, not at what buf_ still holds.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "tests/support/loopback.h"

namespace corvane::testing::rawhttp {
std::string Response::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool Response::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

Conn::Conn(uint16_t port) : fd_(ConnectLoopback(port)) {}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 turns a second Close, such as the destructor's, into a no-op.
  fd_ = -1;
}

bool Conn::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the offset; MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool Conn::SendRequest(const std::string& method, const std::string& target,
                       const std::vector<std::string>& extra_headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : extra_headers) req += h + "\r\n";
  req += "\r\n";
  return Send(req);
}

// Reads more into buf_; false on close, error or time-out.
bool Conn::Fill(std::chrono::steady_clock::time_point until) {
  if (fd_ < 0) return false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

std::optional<Response> Conn::Read(bool head, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  size_t end;
  // The buffer is searched before receiving, as the last Read may have left a whole answer there;
  // searching from the front also finds a blank line split across two receives.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(until)) return std::nullopt;
  }
  Response res;
  std::string head_text = buf_.substr(0, end);
  // The headers are gone from here on, so after a body that timed out the connection should be
  // dropped: another Read would start inside that body.
  buf_.erase(0, end + 4);
  size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) return std::nullopt;
  res.status = std::atoi(status_line.c_str() + 9);
  // A status line without headers puts pos at the end, and the loop is skipped.
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t next = head_text.find("\r\n", pos);
    if (next == std::string::npos) next = head_text.size();
    std::string line = head_text.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // For a blank value the search gives npos, and erase then empties the string.
      value.erase(0, value.find_first_not_of(' '));
      res.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next + 2;
  }
  // An answer to HEAD may announce a Content-Length for a body that never comes, and waiting for
  // it would run into the limit.
  if (head) return res;
  // A missing header reads as "" and so as 0: the body is then empty and any bytes after the
  // headers stay in buf_.
  size_t length = std::strtoull(res.Header("Content-Length").c_str(), nullptr, 10);
  while (buf_.size() < length) {
    if (!Fill(until)) return std::nullopt;
  }
  res.body = buf_.substr(0, length);
  buf_.erase(0, length);
  return res;
}

bool Conn::WaitClosed(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // A reset counts as closed just like an orderly end of stream.
    if (n <= 0) return true;
  }
  return true;
}

bool Conn::StillOpen() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return true;
  char c;
  // The socket is readable, so peek to tell data from a close without consuming it; unread data
  // counts as open.
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

std::optional<Response> Request(uint16_t port, const std::string& method, const std::string& target,
                                const std::vector<std::string>& extra_headers) {
  Conn conn(port);
  if (!conn.connected() || !conn.SendRequest(method, target, extra_headers)) return std::nullopt;
  return conn.Read(method == "HEAD");
}

}  // namespace corvane::testing::rawhttp
