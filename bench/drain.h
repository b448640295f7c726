// Drain: a client on 127.0.0.1 that reads and throws away everything until
// the server closes it, for the output benchmarks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace corvane::bench {

class Drain {
 public:
  explicit Drain(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    thread_ = std::thread([fd = fd_] {
      char buf[1 << 16];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    });
  }
  ~Drain() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

 private:
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace corvane::bench
