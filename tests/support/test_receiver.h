// Helpers for the client tests: small Beast receivers on 127.0.0.1, captured
// progress lines, scripted waits, bounded waits for events and the process's
// thread count. Test-only; nothing in the library includes it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/client/options.h"
#include "internal/common/time.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/beast_writer.h"
#include "tests/support/tcp_server.h"
#include "tests/support/test_clock.h"

namespace corvane::client::testing {

using namespace std::chrono_literals;

using corvane::testing::Eventually;
using corvane::testing::kEventBound;

// A listening socket on 127.0.0.1, on an ephemeral port or a given one.
class Listener {
 public:
  explicit Listener(int backlog = 16, uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0) {
      throw std::runtime_error("listener: bind/listen failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // The next connection, or -1 when none came within the bound.
  int Accept(std::chrono::milliseconds bound = kEventBound) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Stops listening: later connects are refused.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 with nothing listening on it, held for this process.
using corvane::testing::FreePort;

// An accepted connection, closed on destruction.
class Conn {
 public:
  explicit Conn(int fd = -1) : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(Conn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Conn& operator=(Conn&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(const std::vector<uint8_t>& bytes) const {
    return corvane::testing::SendAll(fd_, bytes.data(), bytes.size());
  }
  // Ends the connection with a reset instead of a clean close.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Waits until the peer has closed its side (reads and drops its bytes).
  bool WaitPeerClosed(std::chrono::milliseconds bound = kEventBound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
      char buf[256];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }

 private:
  int fd_;
};

// Progress lines as a client writes them, with arrival time and writer thread.
class Lines {
 public:
  struct Line {
    common::SteadyClock::time_point at;
    pid_t tid;
    std::string text;
  };

  // The console to give a client; this object must outlive the client.
  Console console() {
    return [this](std::string_view text) {
      std::lock_guard lock(mu_);
      lines_.push_back({common::SteadyClock::now(), static_cast<pid_t>(::syscall(SYS_gettid)), std::string(text)});
      cv_.notify_all();
    };
  }
  std::vector<Line> All() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Line& l : All()) out.push_back(l.text);
    return out;
  }
  size_t Count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    return countLocked(prefix);
  }
  // Waits until `count` lines begin with `prefix`.
  bool WaitFor(std::string_view prefix, size_t count = 1, std::chrono::milliseconds bound = kEventBound) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return countLocked(prefix) >= count; });
  }

 private:
  size_t countLocked(std::string_view prefix) const {
    size_t n = 0;
    for (const Line& l : lines_) n += l.text.starts_with(prefix) ? 1 : 0;
    return n;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
};

// A wait that records what it was asked for. Open, it returns at once; gated,
// each wait blocks until the test releases it. A stop ends any wait.
class ScriptedWait {
 public:
  explicit ScriptedWait(bool gated) : gated_(gated) {}

  // This object must outlive whatever uses the function.
  WaitFunc func() {
    return [this](common::Duration d, std::stop_token stop) {
      std::unique_lock lock(mu_);
      const size_t index = waits_.size();
      waits_.push_back(d);
      cv_.notify_all();
      if (gated_) {
        cv_.wait(lock, stop, [&] { return released_ > index; });
      } else {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
      if (!stop.stop_requested()) return true;
      stopped_by_.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
      return false;
    };
  }
  // Lets the oldest blocked (or the next) wait return.
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  // Waits until `n` waits have begun.
  bool WaitForWaits(size_t n, std::chrono::milliseconds bound = kEventBound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return waits_.size() >= n; });
  }
  std::vector<common::Duration> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // The threads whose waits a stop ended, in the order they ended.
  std::vector<pid_t> StoppedBy() {
    std::lock_guard lock(mu_);
    return stopped_by_;
  }

 private:
  const bool gated_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<common::Duration> waits_;
  std::vector<pid_t> stopped_by_;
  size_t released_ = 0;
};

using common::testing::FakeClock;

// Entries of /proc/self/task: the threads of this process.
inline int ThreadCount() {
  // ThreadSanitizer starts a helper thread with the first thread made; make
  // it exist before anything is counted. A joined thread stays listed for a
  // moment, so the count waits until the warm-up thread has left the list.
  static const bool warmed = [] {
    pid_t tid = 0;
    std::thread([&tid] { tid = static_cast<pid_t>(::syscall(SYS_gettid)); }).join();
    const std::filesystem::path entry = "/proc/self/task/" + std::to_string(tid);
    return Eventually([&] { return !std::filesystem::exists(entry); });
  }();
  (void)warmed;
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Connections from this process to 127.0.0.1:port still waiting for the
// handshake (SYN_SENT), from /proc/net/tcp.
inline int SynSentTo(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  int n = 0;
  while (std::getline(in, line)) {
    // "  sl  local_address rem_address   st ..."
    char local[64], remote[64], st[8];
    if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", local, remote, st) == 3 && std::string_view(remote) == want &&
        std::string_view(st) == "02") {
      ++n;
    }
  }
  return n;
}

// Beast frames for the tests: CRC-clean extended squitters of three aircraft
// and a Mode A/C reply.
inline std::vector<uint8_t> LongFrame(const char* hex, uint8_t signal, uint64_t ts = 0x123456) {
  return corvane::testing::BeastFrame('3', ts, signal, corvane::testing::FromHex(hex));
}
inline constexpr const char* kIdent4840D6 = "8D4840D6202CC371C32CE0576098";
inline constexpr const char* kPosition40621D = "8D40621D58C382D690C8AC2863A7";
inline constexpr const char* kVelocity485020 = "8D485020994409940838175B284F";
inline std::vector<uint8_t> ModeACFrame(uint8_t signal = 0) {
  return corvane::testing::BeastFrame('1', 0x42, signal, {0x12, 0x34});
}

}  // namespace corvane::client::testing
