/*
 * Runs an accept loop on one thread and each connection's callback on another, keeping the
 * connection threads in a list under a mutex until Stop joins them. SendAll is a blocking write
 * that such callbacks can use.
 */
#include "tests/support/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "tests/support/loopback.h"

namespace corvane::testing {

TcpServer::TcpServer(std::function<void(int)> on_conn, int backlog) : on_conn_(std::move(on_conn)) {
  listen_fd_ = ListenLoopback(backlog, &port_);
  if (listen_fd_ < 0) throw std::runtime_error("test server: bind/listen failed");
  accept_thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 20 ms timeout lets the loop notice stopping_ even when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      accepted_++;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] {
        on_conn_(fd);
        ::close(fd);
      });
    }
  });
}

TcpServer::~TcpServer() { Stop(); }

void TcpServer::Stop() {
  if (stopping_.exchange(true)) return;
  // Once this thread has ended, conns_ can gain no entry, so the swap below takes every connection
  // thread.
  accept_thread_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  ::close(listen_fd_);
}

bool SendAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace corvane::testing
