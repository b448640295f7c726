// FeedServer on 127.0.0.1: every client gets the same stream, a client that
// does not read has chunks skipped without holding up the others, connections
// are dropped on request, and pull mode serves each client its own stream.
#include "internal/sim/feed_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace corvane::sim {
namespace {

// Blocking socket client that runs on the test's own thread, while the server runs on the
// fixture's io thread.
class Client {
 public:
  explicit Client(const std::string& address, int rcvbuf = 0) {
    const uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because TCP settles its window scaling during the handshake.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{10, 0};  // bounds every read of the test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Reads exactly n bytes; false on end, error or time-out.
  bool ReadExactly(size_t n, std::string* out) {
    out->resize(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out->data() + got, n - got, 0);
      // Zero means the server closed the connection, a negative value an error or the time-out.
      // The string then keeps its full size n, with only the first `got` bytes received.
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // Reads until the server closes; false on time-out.
  bool ReadToEnd(std::string* out) {
    char buf[65536];
    for (;;) {
      // Appends to what the string already holds. A reset connection also ends in false, so true
      // means an orderly close.
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r == 0) return true;
      if (r < 0) return false;
      out->append(buf, static_cast<size_t>(r));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Runs one FeedServer on a free loopback port, with a background thread for its io_context. A test
// calls StartServer first, then connects clients to address_.
class FeedServerTest : public ::testing::Test {
 protected:
  void StartServer(FeedServerOptions options) {
    server_ = std::make_unique<FeedServer>(io_, std::move(options));
    auto bound = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    address_ = *bound;
    thread_ = std::jthread([this] { io_.run(); });
  }
  // Waits (bounded) until the server has accepted n connections.
  void AwaitAccepted(uint64_t n) {
    // Polls for at most 500 × 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && server_->accepted() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(server_->accepted(), n);
    // The session is registered on the io thread right after accept.
    std::atomic<bool> done{false};
    // The server counts, registers and starts a session within one handler. With one io thread, a
    // task posted after the count was seen runs once that handler has finished, so a later
    // Broadcast reaches the session.
    boost::asio::post(io_, [&] { done = true; });
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void TearDown() override {
    if (server_) server_->Close(false);
    guard_.reset();
    io_.stop();
    // Assigning an empty jthread joins the old one, so no handler is running when the server is
    // destroyed.
    thread_ = {};
  }

  // Declared before the server so that it is destroyed after it: the acceptor and the sockets need
  // a live context.
  boost::asio::io_context io_;
  // Keeps run() from returning while no handler is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
  std::unique_ptr<FeedServer> server_;
  std::string address_;
  std::jthread thread_;
};

std::shared_ptr<const std::string> Chunk(size_t n, char c) { return std::make_shared<const std::string>(n, c); }

TEST_F(FeedServerTest, EveryClientGetsTheSameStream) {
  StartServer({.name = "test"});
  Client a(address_), b(address_);
  ASSERT_TRUE(a.connected() && b.connected());
  // Broadcast reaches only sessions already registered, so a client that came in late would miss
  // the first chunks.
  AwaitAccepted(2);
  std::string want;
  for (char c = 'a'; c <= 'e'; ++c) {
    server_->Broadcast(Chunk(1000, c));
    want += std::string(1000, c);
  }
  std::string got_a, got_b;
  ASSERT_TRUE(a.ReadExactly(want.size(), &got_a));
  ASSERT_TRUE(b.ReadExactly(want.size(), &got_b));
  EXPECT_EQ(got_a, want);
  EXPECT_EQ(got_b, want);
}

TEST_F(FeedServerTest, ASlowClientDoesNotHoldUpTheOthers) {
  StartServer({.name = "test", .max_queued_bytes = 256 * 1024});
  // The small receive buffer makes the unread connection back up early.
  Client slow(address_, 4096), fast(address_);
  ASSERT_TRUE(slow.connected() && fast.connected());
  AwaitAccepted(2);
  // 12.8 MB, far more than the slow client's socket buffers and queue hold.
  constexpr size_t kChunk = 16 * 1024;
  std::string got;
  // The fast client reads each chunk before the next is sent, so its own queue stays short. The
  // limit holds 16 chunks of 16 KiB (262144 / 16384); for the slow client, a chunk arriving on top
  // of 16 queued ones is skipped.
  for (int i = 0; i < 800; ++i) {
    server_->Broadcast(Chunk(kChunk, static_cast<char>('A' + i % 26)));
    ASSERT_TRUE(fast.ReadExactly(kChunk, &got)) << "chunk " << i;
    ASSERT_EQ(got, std::string(kChunk, static_cast<char>('A' + i % 26)));
  }
  EXPECT_GT(server_->skipped_chunks(), 0u);
}

TEST_F(FeedServerTest, DropsEachConnectionAfterItsTime) {
  StartServer({.name = "test", .drop_after_s = 0.2});
  Client a(address_);
  ASSERT_TRUE(a.connected());
  std::string rest;
  EXPECT_TRUE(a.ReadToEnd(&rest)) << "closed by the server";
  // Connecting after the first drop shows that the timer ends a session and not the listener.
  Client b(address_);  // still accepting
  ASSERT_TRUE(b.connected());
  EXPECT_TRUE(b.ReadToEnd(&rest));
  EXPECT_EQ(server_->accepted(), 2u);
}

class CountingSource final : public ChunkSource {
 public:
  explicit CountingSource(int n) : left_(n) {}
  std::shared_ptr<const std::string> Next() override {
    if (left_ == 0) return nullptr;
    // The digit is taken before the decrement: starting from 5, the chunks are filled with '5'
    // down to '1', then null ends the stream.
    return Chunk(10000, static_cast<char>('0' + left_--));
  }

 private:
  int left_;
};

TEST_F(FeedServerTest, PullModeServesEachClientItsOwnStream) {
  StartServer({.name = "test", .pull = [] { return std::make_unique<CountingSource>(5); }});
  // No wait for the accepts is needed: each stream starts with its own session, so nothing can be
  // missed.
  Client a(address_), b(address_);
  std::string got_a, got_b;
  ASSERT_TRUE(a.ReadToEnd(&got_a));
  ASSERT_TRUE(b.ReadToEnd(&got_b));
  const std::string want = std::string(10000, '5') + std::string(10000, '4') + std::string(10000, '3') +
                           std::string(10000, '2') + std::string(10000, '1');
  EXPECT_EQ(got_a, want);
  EXPECT_EQ(got_b, want);
}

TEST_F(FeedServerTest, DrainingCloseSendsWhatIsQueued) {
  StartServer({.name = "test"});
  Client a(address_);
  ASSERT_TRUE(a.connected());
  AwaitAccepted(1);
  server_->Broadcast(Chunk(100000, 'x'));
  // Both calls post to the same io thread in this order, so the chunk is queued before draining
  // begins. At 100000 bytes it is under the default queue limit.
  server_->Close(true);
  std::string got;
  ASSERT_TRUE(a.ReadToEnd(&got));
  EXPECT_EQ(got, std::string(100000, 'x'));
}

}  // namespace
}  // namespace corvane::sim
