#include "internal/beast/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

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
  explicit StopFd(std::stop_token stop) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      cb_.emplace(std::move(stop), [fd = fd_] {
        uint64_t one = 1;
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

int RemainingMillis(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { if (ai) ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Name resolution under the deadline. Numeric hosts resolve at once; names go
// through glibc's asynchronous resolver so the wait can end on time or stop.
Result<AddrInfoPtr> Resolve(const std::string& host, const std::string& port, const std::string& label,
                            SteadyClock::time_point deadline, const std::stop_token& stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const char* node = host.empty() ? nullptr : host.c_str();
  addrinfo* res = nullptr;
  if (::getaddrinfo(node, port.c_str(), &hints, &res) == 0) return AddrInfoPtr(res);

  // The request must outlive a lookup that cannot be cancelled, so it lives on the heap.
  struct Request {
    std::string host, port;
    addrinfo hints{};
    gaicb cb{};
  };
  auto* req = new Request{host, port, {}, {}};
  req->hints.ai_family = AF_UNSPEC;
  req->hints.ai_socktype = SOCK_STREAM;
  req->cb.ar_name = req->host.empty() ? nullptr : req->host.c_str();
  req->cb.ar_service = req->port.c_str();
  req->cb.ar_request = &req->hints;
  gaicb* list[1] = {&req->cb};
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    delete req;
    return Error::New("dial tcp " + label + ": lookup " + host + ": " + ::gai_strerror(rc));
  }
  for (;;) {
    int rc = ::gai_error(&req->cb);
    if (rc != EAI_INPROGRESS) {
      if (rc != 0) {
        delete req;
        return Error::New("dial tcp " + label + ": lookup " + host + ": " + ::gai_strerror(rc));
      }
      AddrInfoPtr out(req->cb.ar_result);
      delete req;
      return out;
    }
    bool stopped = stop.stop_requested();
    int left = RemainingMillis(deadline);
    if (stopped || left == 0) {
      if (::gai_cancel(&req->cb) == EAI_CANCELED) {
        delete req;
      }  // otherwise the lookup is still running and owns req until it ends; a small, rare leak
      if (stopped) return Error::New("dial tcp " + label + ": operation was canceled", ErrorKind::kCanceled);
      return Error::New("dial tcp " + label + ": lookup " + host + ": i/o timeout", ErrorKind::kTimeout);
    }
    timespec ts{0, std::min(left, 50) * 1'000'000L};
    ::gai_suspend(list, 1, &ts);
  }
}

}  // namespace

TcpStream::~TcpStream() { ::close(fd_); }

Result<size_t> TcpStream::Read(uint8_t* buf, size_t n) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return ClosedError();
    ssize_t k = ::recv(fd_, buf, n, 0);
    if (k > 0) return static_cast<size_t>(k);
    if (closed_.load(std::memory_order_acquire)) return ClosedError();
    if (k == 0) return Error::EndOfStream();
    if (errno == EINTR) continue;
    return Error::FromErrno(errno, "read");
  }
}

void TcpStream::Close() {
  if (!closed_.exchange(true, std::memory_order_acq_rel)) ::shutdown(fd_, SHUT_RDWR);
}

bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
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
  return !port->empty();
}

Result<std::unique_ptr<TcpStream>> DialTCP(std::string_view address, common::Duration timeout,
                                           std::stop_token stop) {
  const std::string label(address);
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return Error::New("dial tcp " + label + ": missing port in address");
  }
  const auto deadline = SteadyClock::now() + timeout;
  auto resolved = Resolve(host, port, label, deadline, stop);
  if (!resolved) return resolved.error();

  StopFd stop_fd(stop);
  Error last = Error::New("dial tcp " + label + ": no suitable address found");
  for (addrinfo* ai = resolved->get(); ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::FromErrno(errno, "dial tcp " + label + ": socket");
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd.fd(), POLLIN, 0}};
      for (;;) {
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
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        break;
      }
    }
    if (err != 0) {
      ::close(fd);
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
