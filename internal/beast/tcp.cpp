/*
 * Opens TCP connections under one deadline and reads them as a blocking byte stream that another
 * thread can end. DialTCP splits the address, resolves the host and tries the results in turn on
 * non-blocking sockets, where poll waits for the socket and the stop together. The first socket to
 * connect is made blocking and passes to a TcpStream, which closes it in its destructor. Close()
 * only marks the stream and shuts the socket down, so a Read in progress wakes up; the stream
 * itself must live until that Read has returned.
 */
#include "internal/beast/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/common/fd_reserve.h"

namespace corvane::beast {
namespace {

using common::Error;
using common::ErrorKind;
using common::Result;
using common::SteadyClock;

Error ClosedError() { return Error::New("use of closed network connection", ErrorKind::kClosedPipe); }

// An eventfd that becomes readable when the stop token is triggered, so that
// poll() can wait on the socket and the stop at once.
class StopFd {
 public:
  // A token already stopped runs the callback right here, so the first poll sees it. Without an
  // eventfd no callback is set, and fd() is -1.
  explicit StopFd(std::stop_token stop) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      cb_.emplace(std::move(stop), [fd = fd_] {
        uint64_t one = 1;
        // Nobody reads the counter back, so the descriptor stays readable and each later poll sees
        // the stop as well.
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
      });
    }
  }
  ~StopFd() {
    cb_.reset();  // waits for a running callback before the fd goes
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

// "30s", or "250ms" for a time-out that is not whole seconds.
std::string SilenceText(common::Duration d) {
  // 30 s has no remainder and takes the compact form; 1500 ms has one and becomes "1500ms".
  if (d % std::chrono::seconds(1) == common::Duration{0}) return common::FormatCompactDuration(d);
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

// A deadline in the past gives 0, so poll looks once without waiting; a negative value would make
// it wait forever. The upper bound, about 12 days, keeps the count within an int.
int RemainingMillis(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const {
    if (ai) ::freeaddrinfo(ai);
  }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Name resolution under the deadline. Numeric hosts resolve at once; names
// are looked up on a thread of their own so the wait can end on time or on a
// stop. A lookup that outlives the wait finishes alone and frees its result.
Result<AddrInfoPtr> Resolve(const std::string& host, const std::string& port, const std::string& label,
                            SteadyClock::time_point deadline, const std::stop_token& stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With these flags getaddrinfo fails on a name instead of looking it up, so this call does not
  // wait for the network. Any failure here leads to the lookup thread.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const char* node = host.empty() ? nullptr : host.c_str();
  addrinfo* res = nullptr;
  if (::getaddrinfo(node, port.c_str(), &hints, &res) == 0) return AddrInfoPtr(res);

  // Shared by the caller and the detached thread. Whichever lets go last frees it, along with any
  // address list still inside.
  struct Lookup {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int rc = 0;
    AddrInfoPtr result;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->result.reset(rc == 0 ? res : nullptr);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  std::stop_token token = stop;
  // False means the wait ended by deadline or stop with no result. The stop is checked first, so
  // it wins when both have happened.
  if (!lookup->cv.wait_until(lock, token, deadline, [&] { return lookup->done; })) {
    if (stop.stop_requested()) {
      return Error::New("dial tcp " + label + ": operation was canceled", ErrorKind::kCanceled);
    }
    return Error::New("dial tcp " + label + ": lookup " + host + ": i/o timeout", ErrorKind::kTimeout);
  }
  if (lookup->rc != 0) {
    return Error::New("dial tcp " + label + ": lookup " + host + ": " + ::gai_strerror(lookup->rc));
  }
  return std::move(lookup->result);
}

}  // namespace

TcpStream::~TcpStream() { ::close(fd_); }

Result<size_t> TcpStream::Read(uint8_t* buf, size_t n) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return ClosedError();
    ssize_t k = ::recv(fd_, buf, n, 0);
    if (k > 0) return static_cast<size_t>(k);
    // Close() makes recv return 0, which would pass for the peer's end of stream; this second
    // check tells the two apart. Bytes already received are still handed over.
    if (closed_.load(std::memory_order_acquire)) return ClosedError();
    if (k == 0) return Error::EndOfStream();
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && read_timeout_.count() > 0) {
      return Error::New("no data for " + SilenceText(read_timeout_), ErrorKind::kTimeout);
    }
    return Error::FromErrno(errno, "read");
  }
}

void TcpStream::SetReadTimeout(common::Duration d) {
  // Zero turns the limit off in SO_RCVTIMEO, so negative values become zero too. 1.5 s is set as 1
  // s and 500000 microseconds.
  read_timeout_ = d.count() > 0 ? d : common::Duration{0};
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(read_timeout_).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void TcpStream::SetKeepAlive() {
  // A silent peer is probed after 15 s and given up after three unanswered probes 5 s apart, about
  // 30 s in all.
  const int on = 1, idle = 15, interval = 5, count = 3;
  ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void TcpStream::Close() {
  // The flag is set before the shutdown, so a woken Read finds it. The descriptor stays open until
  // the destructor, so its number cannot be reused under a running Read.
  if (!closed_.exchange(true, std::memory_order_acq_rel)) ::shutdown(fd_, SHUT_RDWR);
}

bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    // In "[::1]:80" the bracket closes at index 4, so the host is "::1" and the port starts at
    // index 6. "[::1]" alone fails, as no colon follows.
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    *host = std::string(address.substr(1, close - 1));
    *port = std::string(address.substr(close + 2));
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    if (address.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare v6 needs brackets
    *host = std::string(address.substr(0, colon));
    *port = std::string(address.substr(colon + 1));
  }
  // Host and port may already be written when this is false, as for "host:", so they count only on
  // success.
  return !port->empty();
}

Result<std::unique_ptr<TcpStream>> DialTCP(std::string_view address, common::Duration timeout, std::stop_token stop) {
  const std::string label(address);
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return Error::New("dial tcp " + label + ": missing port in address");
  }
  // One deadline covers the lookup and all addresses, so an address that never answers can use up
  // the time of those after it.
  const auto deadline = SteadyClock::now() + timeout;
  auto resolved = Resolve(host, port, label, deadline, stop);
  if (!resolved) return resolved.error();

  StopFd stop_fd(stop);
  Error last = Error::New("dial tcp " + label + ": no suitable address found");
  for (addrinfo* ai = resolved->get(); ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    // Release() is reached only when the failure was a lack of descriptors, and the socket is then
    // tried just once more.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && common::fdreserve::Release()) {
      // Out of descriptors: the one held back for this moment.
      fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    }
    if (fd < 0) {
      last = Error::FromErrno(errno, "dial tcp " + label + ": socket");
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd.fd(), POLLIN, 0}};
      for (;;) {
        // Worked out anew on each turn, so signals cannot stretch the wait.
        int left = RemainingMillis(deadline);
        int n = ::poll(fds, stop_fd.fd() >= 0 ? 2 : 1, left);
        if (n < 0 && errno == EINTR) continue;
        if (fds[1].revents != 0 || stop.stop_requested()) {
          ::close(fd);
          return Error::New("dial tcp " + label + ": operation was canceled", ErrorKind::kCanceled);
        }
        if (n == 0) {
          ::close(fd);
          return Error::New("dial tcp " + label + ": i/o timeout", ErrorKind::kTimeout);
        }
        // A socket turns writable when the connect has failed as well as when it succeeded.
        // SO_ERROR replaces EINPROGRESS in err with the outcome, 0 for success.
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        break;
      }
    }
    if (err != 0) {
      ::close(fd);
      // A refused address does not end the dial; its error is returned only if no later address
      // connects or replaces it.
      last = Error::FromErrno(err, "dial tcp " + label + ": connect");
      continue;
    }
    // Reads block from here on; Close() ends them.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::make_unique<TcpStream>(fd);
  }
  return last;
}

}  // namespace corvane::beast
