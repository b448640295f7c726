/*
 * Checks the address splitter, the dial and the stream against real loopback sockets. Listener
 * gives a test its own port, and since the kernel completes handshakes from the listen backlog,
 * DialTCP can succeed before accept has been called. The peer's side is played by a thread or by
 * the test itself, which sends, stays quiet or closes to steer what Read returns. Tests that
 * depend on the machine's set-up skip themselves when it doesn't fit.
 */
#include "internal/beast/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace corvane::beast {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Listener() {
    // The zeroed sin_port asks bind for a free port; getsockname then reads back the one chosen,
    // in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// An empty host is accepted but an empty port is not. A bare "::1:30005" is refused, because only
// brackets tell the address's own colons from the one before the port.
TEST(SplitHostPortTest, Forms) {
  struct {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"localhost:30005", true, "localhost", "30005"},
      {"[::1]:30005", true, "::1", "30005"},
      {":30005", true, "", "30005"},
      {"localhost", false, "", ""},
      {"localhost:", false, "", ""},
      {"::1:30005", false, "", ""},
  };
  for (auto c : cases) {
    std::string h, p;
    EXPECT_EQ(SplitHostPort(c.in, &h, &p), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(h, c.host) << c.in;
      EXPECT_EQ(p, c.port) << c.in;
    }
  }
}

TEST(DialTCPTest, ConnectsReadsAndEnds) {
  Listener l;
  std::thread server([&] {
    int c = ::accept(l.fd, nullptr, nullptr);
    ::send(c, "abc", 3, 0);
    ::close(c);
  });
  auto conn = DialTCP(l.address(), 10s);
  ASSERT_TRUE(conn) << conn.error().message();
  uint8_t buf[16];
  size_t got = 0;
  // TCP may hand over "abc" in several pieces, so bytes are gathered until the peer's close, which
  // Read reports as a kEndOfStream error and not as a count of zero.
  for (;;) {
    auto n = (*conn)->Read(buf + got, sizeof buf - got);
    if (!n) {
      EXPECT_EQ(n.error().kind(), common::ErrorKind::kEndOfStream);
      break;
    }
    got += *n;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "abc");
  server.join();
}

// True when /etc/hosts names localhost, so looking it up stays on this machine.
bool HostsFileHasLocalhost() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    // Without a '#', find gives npos and substr keeps the whole line.
    std::istringstream words(line.substr(0, line.find('#')));
    std::string addr, name;
    words >> addr;
    while (words >> name) {
      // A "::1 localhost" line alone doesn't count: Listener is bound to the IPv4 loopback
      // address.
      if (name == "localhost" && addr == "127.0.0.1") return true;
    }
  }
  return false;
}

TEST(DialTCPTest, ResolvesNames) {
  if (!HostsFileHasLocalhost()) GTEST_SKIP() << "localhost is not in /etc/hosts";
  Listener l;
  auto conn = DialTCP("localhost:" + std::to_string(l.port), 10s);
  ASSERT_TRUE(conn) << conn.error().message();
}

TEST(DialTCPTest, RefusedAndMalformed) {
  uint16_t port;
  {
    Listener l;
    port = l.port;
  }  // closed: nothing listens there now
  auto conn = DialTCP("127.0.0.1:" + std::to_string(port), 10s);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().message().find("refused"), std::string::npos) << conn.error().message();
  auto bad = DialTCP("127.0.0.1", 10s);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("missing port"), std::string::npos);
}

TEST(DialTCPTest, StopEndsAHangingConnectAtOnce) {
  // A listener whose accept queue is full makes further connects hang (SYNs dropped).
  Listener l;
  ::listen(l.fd, 0);
  std::vector<std::unique_ptr<TcpStream>> fillers;
  std::stop_source stop;
  std::thread stopper;
  bool hung = false;
  // Dials until one times out, which shows the queue is full; streams that do connect are kept
  // open in fillers meanwhile.
  for (int i = 0; i < 8 && !hung; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto c = DialTCP(l.address(), 300ms);
    if (!c && c.error().kind() == common::ErrorKind::kTimeout) {
      hung = true;
      // Shows that the dial waited for its 300 ms limit, with 50 ms of slack.
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
    } else if (c) {
      fillers.push_back(std::move(*c));
    }
  }
  if (!hung) GTEST_SKIP() << "this kernel accepts past the backlog";
  stopper = std::thread([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // The stop comes after about 100 ms and the dial's own limit is 10 s, so an end within 5 s is
  // the stop's doing.
  auto t0 = std::chrono::steady_clock::now();
  auto c = DialTCP(l.address(), 10s, stop.get_token());
  auto took = std::chrono::steady_clock::now() - t0;
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a joinable
  // std::thread terminates the program.
  stopper.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), common::ErrorKind::kCanceled);
  EXPECT_LT(took, 5s);
}

TEST(TcpStreamTest, CloseEndsABlockedRead) {
  Listener l;
  int accepted = -1;
  std::thread server([&] { accepted = ::accept(l.fd, nullptr, nullptr); });
  auto conn = DialTCP(l.address(), 10s);
  ASSERT_TRUE(conn);
  server.join();
  std::thread reader([&] {
    uint8_t buf[8];
    auto n = (*conn)->Read(buf, sizeof buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(common::ErrorKind::kClosedPipe)) << n.error().message();
  });
  // Gives the reader time to block in Read. Should it get there later, the expectation still
  // holds, since Close also fails later reads.
  std::this_thread::sleep_for(50ms);
  (*conn)->Close();
  reader.join();
  ::close(accepted);
}

// The read time-out ends a read that gets nothing, whatever came before;
// bytes that do come in time are read as usual.
TEST(TcpStreamTest, ReadTimeoutEndsASilentRead) {
  struct Case {
    const char* name;
    std::string before;  // sent by the peer before it goes quiet
    common::Duration timeout;
    const char* message;
  } cases[] = {
      {"silent from the start", "", 200ms, "no data for 200ms"},
      {"silent after some bytes", "abc", 150ms, "no data for 150ms"},
      {"whole seconds", "", 1s, "no data for 1s"},
  };
  for (const Case& c : cases) {
    Listener l;
    auto conn = DialTCP(l.address(), 5s);
    ASSERT_TRUE(conn) << c.name;
    const int peer = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    (*conn)->SetReadTimeout(c.timeout);
    if (!c.before.empty()) {
      ASSERT_EQ(::send(peer, c.before.data(), c.before.size(), 0), ssize_t(c.before.size()));
    }
    uint8_t buf[16];
    size_t got = 0;
    // Takes in the bytes sent beforehand, so that the next Read finds nothing and has to wait out
    // the time-out while the peer's socket stays open.
    while (got < c.before.size()) {
      auto r = (*conn)->Read(buf + got, sizeof buf - got);
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      got += *r;
    }
    auto r = (*conn)->Read(buf, sizeof buf);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), common::ErrorKind::kTimeout) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    ::close(peer);
  }
}

TEST(TcpStreamTest, KeepAliveIsSwitchedOn) {
  Listener l;
  auto conn = DialTCP(l.address(), 5s);
  ASSERT_TRUE(conn);
  auto opt = [&](int level, int name) {
    // Stays -1 if getsockopt fails, which matches none of the expected values.
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt((*conn)->fd(), level, name, &v, &len);
    return v;
  };
  EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 0);
  (*conn)->SetKeepAlive();
  EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
  // After 15 s idle come up to 3 probes 5 s apart, so a vanished peer is given up after about 15 +
  // 3 * 5 = 30 s.
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 3);
}

}  // namespace
}  // namespace corvane::beast
