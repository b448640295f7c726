// The soak's quiet and hostile peers: a receiver that accepts and never
// sends, a receiver that floods one aircraft with valid frames, and a web
// client that tries to hold every descriptor with connections that trickle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tests/soak/soak.h"

namespace corvane::soak {
namespace {

int ListenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The next connection, or -1 after 200 ms without one.
int AcceptSoon(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, 200) <= 0) return -1;
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// True once the peer has closed (what it sent is dropped); waits up to 200 ms.
bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 200) <= 0) return false;
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

// An identification squitter of 4840D6 as a Beast frame (no byte needs
// escaping).
const uint8_t kFrame[] = {0x1A, '3',  0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x80, 0x8D, 0x48, 0x40,
                          0xD6, 0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};

}  // namespace

SilentReceiver::SilentReceiver(int port) : port_(port), listen_fd_(ListenOn(port)) {
  thread_ = std::thread([this] {
    while (!stop_) {
      const int fd = AcceptSoon(listen_fd_);
      if (fd < 0) continue;
      accepted_.fetch_add(1);
      // Says nothing and waits for corvane to give up on it.
      while (!stop_ && !PeerClosed(fd)) {
      }
      ::close(fd);
    }
  });
}

SilentReceiver::~SilentReceiver() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

FloodingReceiver::FloodingReceiver(int port, int frames_per_second)
    : port_(port), listen_fd_(ListenOn(port)), rate_(frames_per_second) {
  thread_ = std::thread([this] {
    // Batches every 10 ms at the asked rate.
    const int per_batch = std::max(1, rate_ / 100);
    std::string batch;
    for (int i = 0; i < per_batch; ++i) batch.append(reinterpret_cast<const char*>(kFrame), sizeof kFrame);
    while (!stop_) {
      const int fd = AcceptSoon(listen_fd_);
      if (fd < 0) continue;
      auto next = SteadyClock::now();
      while (!stop_) {
        size_t off = 0;
        bool gone = false;
        while (off < batch.size() && !stop_) {
          const ssize_t n = ::send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
          if (n <= 0) {
            gone = true;
            break;
          }
          off += static_cast<size_t>(n);
        }
        if (gone) break;
        sent_.fetch_add(static_cast<uint64_t>(per_batch));
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    }
  });
}

FloodingReceiver::~FloodingReceiver() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

StarvingClient::StarvingClient(int port, int connections) : port_(port), want_(connections) {
  thread_ = std::thread([this] { Run(); });
}

StarvingClient::~StarvingClient() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void StarvingClient::Run() {
  struct Held {
    int fd;
    SteadyClock::time_point opened, next_byte;
    bool answered;  // the server sent something (it should not)
  };
  std::vector<Held> held;
  const std::string start = "GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  auto next_top_up = SteadyClock::now();
  while (!stop_) {
    // Top up, at most 100 new connections every 100 ms, from 127.0.0.2: an
    // address of its own, as an attacker's would be.
    const bool top_up = SteadyClock::now() >= next_top_up;
    if (top_up) next_top_up += std::chrono::milliseconds(100);
    for (int i = 0; top_up && i < 100 && static_cast<int>(held.size()) < want_; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7F000002);
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(port_));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        break;
      }
      const auto now = SteadyClock::now();
      held.push_back(Held{fd, now, now, false});
      opened_.fetch_add(1);
    }
    // One byte every 5 s on each: never silent for the server's 30 s.
    const auto now = SteadyClock::now();
    std::vector<pollfd> fds;
    for (Held& h : held) {
      if (now >= h.next_byte) {
        const bool first = h.next_byte == h.opened;
        const std::string bytes = first ? start : std::string("a");
        ::send(h.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        h.next_byte = now + std::chrono::seconds(5);
      }
      fds.push_back(pollfd{h.fd, POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), 100);
    std::vector<Held> still;
    for (size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      bool closed = false;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[512];
        const ssize_t n = ::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) h.answered = true;
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
      }
      if (!closed) {
        still.push_back(h);
        continue;
      }
      const double lived = std::chrono::duration<double>(SteadyClock::now() - h.opened).count();
      {
        std::lock_guard lock(mu_);
        longest_ = std::max(longest_, lived);
      }
      (lived < 1 ? refused_ : cut_).fetch_add(1);
      ::close(h.fd);
    }
    held.swap(still);
    peak_ = std::max(peak_.load(), static_cast<int>(held.size()));
  }
  for (Held& h : held) ::close(h.fd);
}

double StarvingClient::longest() const {
  std::lock_guard lock(mu_);
  return longest_;
}

}  // namespace corvane::soak
