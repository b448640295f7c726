// A tiny TCP receiver on 127.0.0.1 with an ephemeral port, for tests: each
// accepted connection is handed to a callback on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::testing {

class TcpServer {
 public:
  // `on_conn` gets the connected socket; the server closes it afterwards.
  explicit TcpServer(std::function<void(int fd)> on_conn, int backlog = 16);
  ~TcpServer();
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  // Stops accepting and joins connection threads.
  void Stop();

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::function<void(int)> on_conn_;
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// Writes all bytes; false when the peer went away.
bool SendAll(int fd, const uint8_t* data, size_t n);

}  // namespace corvane::testing
