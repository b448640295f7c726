/*
 * Accepts feeder connections on one port and passes on those that may stay. Start binds the socket
 * and launches the accept thread, where a connection goes through the gate's network check, takes
 * one of its slots and is then given to the route. Listeners can share a gate, so its limit spans
 * their ports. Stop ends the thread before it closes the socket, and the counters are atomics so
 * that Stats can read them from other threads.
 */
#include "internal/client/feeder_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace corvane::client {
namespace {

using common::Error;

// Text of a peer's address and port, "203.0.113.7:40112" or "[2001:db8::1]:40112".
std::optional<PeerAddress> PeerOf(const sockaddr_storage& ss, std::string* withPort) {
  char buf[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  } else {
    return std::nullopt;
  }
  std::optional<PeerAddress> peer = ParsePeerAddress(buf);
  if (peer) {
    // Goes by the parsed text, not the socket family: an IPv4 peer on a dual-stack socket arrives
    // as AF_INET6. withPort stays untouched when parsing fails.
    const bool v6 = peer->text.find(':') != std::string::npos;
    *withPort = v6 ? fmt::format("[{}]:{}", peer->text, port) : fmt::format("{}:{}", peer->text, port);
  }
  return peer;
}

// Errors of accept that concern the one connection, not the port.
bool Transient(int err) {
  // The loop retries these at once. EAGAIN is among them because the listening socket does not
  // block and a connection may vanish between poll and accept.
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO || err == EPERM ||
         err == ENETDOWN || err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH ||
         err == EOPNOTSUPP || err == ENETUNREACH;
}

}  // namespace

// Takes over fd and closes it when full. A failed exchange reloads n, so the limit is checked
// again: at max 2 with 1 open, two threads may both read 1, but one gets the slot and the other
// then sees 2 and is refused.
std::shared_ptr<beast::TcpStream> FeederGate::Take(int fd) {
  size_t n = open_.load(std::memory_order_relaxed);
  do {
    if (n >= max_) {
      ::close(fd);
      return nullptr;
    }
  } while (!open_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  // The gate lives as long as any stream it gave out.
  return std::shared_ptr<beast::TcpStream>(new beast::TcpStream(fd), [gate = shared_from_this()](beast::TcpStream* s) {
    // The slot comes back when the last owner lets go, and after the delete, so the count does not
    // fall below the streams alive.
    delete s;
    gate->open_.fetch_sub(1, std::memory_order_relaxed);
  });
}

FeederListener::FeederListener(std::string label, std::string host, int port, std::shared_ptr<FeederGate> gate,
                               Route route, Console console)
    : label_(std::move(label)),
      host_(std::move(host)),
      port_(port),
      gate_(std::move(gate)),
      route_(std::move(route)),
      console_(std::move(console)) {}

FeederListener::~FeederListener() { Stop(); }

common::Error FeederListener::Start() {
  std::lock_guard lock(mu_);
  const std::string where = fmt::format("{}:{}", host_, port_);
  if (port_ <= 0 || port_ > 65535) return Error::New(fmt::format("feeder port {}: invalid port", where));
  if (fd_ >= 0) return Error::New(fmt::format("feeder port {}: already listening", where));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port_);
  // Every interface: IPv6 with IPv4 on the same socket, where there is IPv6.
  if (host_.empty()) hints.ai_family = AF_INET6;
  int rc = ::getaddrinfo(host_.empty() ? nullptr : host_.c_str(), service.c_str(), &hints, &res);
  if (rc != 0 && host_.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, service.c_str(), &hints, &res);
  }
  if (rc != 0) return Error::New(fmt::format("feeder port {}: {}", where, ::gai_strerror(rc)));
  // Holds the latest failure, returned when no address could be bound; this first value covers an
  // empty list.
  Error last = Error::New(fmt::format("feeder port {}: no address", where));
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Error::FromErrno(errno, fmt::format("feeder port {}: socket", where));
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = Error::FromErrno(errno, fmt::format("feeder port {}: listen", where));
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    bound_.store(ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&ss)->sin_port),
                 std::memory_order_relaxed);
    fd_ = fd;
    break;
  }
  ::freeaddrinfo(res);
  if (fd_ < 0) return last;
  // Last, since the thread reads fd_ without the lock.
  thread_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
  return {};
}

void FeederListener::Stop() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) {
    // The thread must be gone before fd_ is closed, or it could poll or accept on a number the
    // system has reused. A second Stop finds neither thread nor socket.
    thread_.request_stop();
    thread_.join();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void FeederListener::acceptLoop(std::stop_token stop) {
  // Readable once a stop is requested, so poll waits on the port and the stop at once.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return;
  {
    // Runs on the stopping thread, or right here if the stop came first. The inner block ends the
    // callback's life before wake is closed, so it cannot write to a closed descriptor.
    std::stop_callback on_stop(stop, [wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    });
    while (!stop.stop_requested()) {
      // Built afresh each round, so after an interrupted poll both revents are 0 and the loop
      // comes round.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
      // Out of descriptors: a pause instead of a spin, ended early by a stop.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & POLLIN) == 0) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (c < 0) {
        if (Transient(errno)) continue;
        if (console_) console_(fmt::format("Feeder port :{}: accept error: {}\n", port(), std::strerror(errno)));
        // Polls wake alone, because the port can stay readable and would end the pause at once;
        // any result but a 50 ms timeout ends the loop.
        pollfd p{wake, POLLIN, 0};
        if (::poll(&p, 1, 50) != 0) break;
        continue;
      }
      std::string peerText;
      std::optional<PeerAddress> peer = PeerOf(ss, &peerText);
      if (!peer || !gate_->Allowed(*peer)) {
        ::close(c);
        refused_not_allowed_.fetch_add(1, std::memory_order_relaxed);
        refuse(peer ? peerText : "?", "not an allowed network");
        continue;
      }
      std::shared_ptr<beast::TcpStream> conn = gate_->Take(c);
      // Take has closed c itself when full. A route's refusal is counted the same way, and its
      // slot comes back once the stream is released.
      if (!conn || !route_(std::move(conn), *peer, peerText)) {
        refused_limit_.fetch_add(1, std::memory_order_relaxed);
        refuse(peerText, "too many feeders");
        continue;
      }
      accepted_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  ::close(wake);
}

// Runs on the accept thread, so its two fields need no lock. Of five refusals within a second the
// first is printed and four are counted; the next one after that second adds "(4 more refused
// since the last report)".
void FeederListener::refuse(const std::string& peer, const char* why) {
  // A flood of refusals writes a line a second, not one per connection.
  const auto now = common::SteadyClock::now();
  if (now - last_refusal_line_ < std::chrono::seconds(1)) {
    ++unreported_;
    return;
  }
  std::string more = unreported_ > 0 ? fmt::format(" ({} more refused since the last report)", unreported_) : "";
  unreported_ = 0;
  last_refusal_line_ = now;
  if (console_) console_(fmt::format("Refused feeder from {} on :{}: {}{}\n", peer, port(), why, more));
}

FeederListenerStats FeederListener::Stats() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  // Loaded one by one, so the counts need not belong to the same instant.
  return {label_, port(), accepted_.load(relaxed), refused_not_allowed_.load(relaxed), refused_limit_.load(relaxed)};
}

}  // namespace corvane::client
