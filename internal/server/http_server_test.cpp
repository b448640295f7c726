#include "internal/server/http_server.h"

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/websocket_upgrade.h"
#include "tests/support/loopback.h"
#include "tests/support/raw_http.h"

namespace corvane::server {
namespace {

using corvane::testing::rawhttp::Conn;
using std::chrono::milliseconds;

Handler Echo() {
  return [](Response& w, Request& r) {
    w.headers.Set("Content-Type", "text/plain");
    w.body = r.method + " " + r.path;
  };
}

// An HttpServer on an ephemeral port, serving on a thread of its own.
class Running {
 public:
  explicit Running(Handler h, UpgradeHandler up = {}, milliseconds silence = kSilenceTimeout)
      : server_(0, std::move(h), std::move(up), 2, silence) {
    common::Error err = server_.Listen();
    EXPECT_FALSE(err) << err.message();
    thread_ = std::thread([this] { result_ = server_.Serve(); });
  }
  ~Running() { Join(); }
  uint16_t port() const { return server_.port(); }
  void Shutdown(milliseconds deadline) {
    if (!shut_.exchange(true)) server_.Shutdown(deadline);
  }
  // The result of Serve, once it has returned.
  common::Error Join() {
    Shutdown(milliseconds(5000));
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  HttpServer& server() { return server_; }

 private:
  HttpServer server_;
  std::thread thread_;
  common::Error result_;
  std::atomic<bool> shut_{false};
};

TEST(HttpServerTest, ListenReportsATakenPortAtOnce) {
  Running first(Echo());
  HttpServer second(first.port(), Echo(), {});
  common::Error err = second.Listen();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "listen tcp :" + std::to_string(first.port()) + ": bind: Address already in use");
  EXPECT_FALSE(err.Is(common::ErrorKind::kCanceled));
}

TEST(HttpServerTest, ListenRejectsPortsOutOfRange) {
  for (int port : {-1, 65536}) {
    HttpServer s(port, Echo(), {});
    common::Error err = s.Listen();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "listen tcp: address " + std::to_string(port) + ": invalid port");
  }
}

TEST(HttpServerTest, ServeReturnsServerClosedAfterShutdown) {
  Running r(Echo());
  ASSERT_GT(r.port(), 0);
  auto res = corvane::testing::rawhttp::Get(r.port(), "/x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "GET /x");
  common::Error err = r.Join();
  EXPECT_EQ(err.message(), "http: Server closed");
  EXPECT_TRUE(err.Is(common::ErrorKind::kCanceled));
  // (Whether the port is free again is not asked: tests running beside this
  // one may already have been given the same ephemeral port.)
}

TEST(HttpServerTest, KeepAlivePipeliningAndConnectionClose) {
  Running r(Echo());
  Conn c(r.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto one = c.Read();
  auto two = c.Read();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->body, "GET /one");
  EXPECT_EQ(two->body, "GET /two");
  EXPECT_EQ(one->Header("Content-Length"), "8");

  ASSERT_TRUE(c.SendRequest("GET", "/three", {"Connection: close"}));
  auto three = c.Read();
  ASSERT_TRUE(three);
  EXPECT_EQ(three->body, "GET /three");
  EXPECT_EQ(three->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(milliseconds(5000)));
}

TEST(HttpServerTest, HeadGetsTheLengthWithoutTheBody) {
  Running r(Echo());
  Conn c(r.port());
  ASSERT_TRUE(c.SendRequest("HEAD", "/abc"));
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "9");  // "HEAD /abc"
  ASSERT_TRUE(c.SendRequest("GET", "/next"));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /next");
}

TEST(HttpServerTest, MalformedRequestsGet400AndAClose) {
  Running r(Echo());
  for (const char* raw : {"GARBAGE\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET * HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    Conn c(r.port());
    ASSERT_TRUE(c.Send(raw));
    auto res = c.Read();
    ASSERT_TRUE(res) << raw;
    EXPECT_EQ(res->status, 400) << raw;
    EXPECT_EQ(res->body, "400 Bad Request") << raw;
    EXPECT_TRUE(c.WaitClosed(milliseconds(5000))) << raw;
  }
  Conn big(r.port());
  ASSERT_TRUE(big.Send("GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n"));
  auto res = big.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 431);
}

TEST(HttpServerTest, AFailingHandlerClosesOnlyItsConnection) {
  Running r([](Response& w, Request& q) {
    if (q.path == "/throw") throw std::runtime_error("boom");
    w.body = "fine";
  });
  Conn bad(r.port());
  ASSERT_TRUE(bad.SendRequest("GET", "/throw"));
  EXPECT_TRUE(bad.WaitClosed(milliseconds(5000)));
  auto ok = corvane::testing::rawhttp::Get(r.port(), "/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");
}

TEST(HttpServerTest, ASilentUnfinishedRequestIsClosedButATrickleIsNot) {
  Running r(Echo(), {}, milliseconds(500));
  Conn silent(r.port());
  ASSERT_TRUE(silent.Send("GET /slow HTTP/1.1\r\nHost:"));
  Conn idle(r.port());

  // Ten pieces 100 ms apart: twice the silence limit in all, never silent.
  Conn trickle(r.port());
  const std::string req = "GET /trickle HTTP/1.1\r\nHost: x\r\n\r\n";
  for (size_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(trickle.Send(req.substr(i * req.size() / 10, (i + 1) * req.size() / 10 - i * req.size() / 10)));
    std::this_thread::sleep_for(milliseconds(100));
  }
  auto res = trickle.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "GET /trickle");

  EXPECT_TRUE(silent.WaitClosed(milliseconds(10000)));
  EXPECT_TRUE(idle.WaitClosed(milliseconds(10000)));
}

TEST(HttpServerTest, ShutdownClosesIdleConnectionsAndFinishesRequestsInProgress) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  Running r([&](Response& w, Request& q) {
    if (q.path == "/slow" && first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    w.body = "done " + q.path;
  });
  Conn idle(r.port());
  ASSERT_TRUE(idle.SendRequest("GET", "/warm"));
  ASSERT_TRUE(idle.Read());  // now idle between requests

  Conn busy(r.port());
  ASSERT_TRUE(busy.SendRequest("GET", "/slow"));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  std::thread shutdown([&] { r.Shutdown(milliseconds(10000)); });
  EXPECT_TRUE(idle.WaitClosed(milliseconds(5000)));
  EXPECT_FALSE(corvane::testing::PortInUse(r.port()));  // the listener closed at once
  release.set_value();
  auto res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done /slow");
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed(milliseconds(5000)));
  shutdown.join();
  EXPECT_TRUE(r.Join().Is(common::ErrorKind::kCanceled));
}

TEST(HttpServerTest, ShutdownClosesWhatIsLeftAtTheDeadline) {
  Running r(Echo());
  Conn partial(r.port());
  ASSERT_TRUE(partial.Send("GET /never-finished HTTP/1.1\r\n"));
  // Make sure the server has read the bytes: the connection is then active.
  Conn probe(r.port());
  ASSERT_TRUE(probe.SendRequest("GET", "/probe"));
  ASSERT_TRUE(probe.Read());
  std::this_thread::sleep_for(milliseconds(100));
  r.Shutdown(milliseconds(300));  // returns after the deadline
  EXPECT_TRUE(partial.WaitClosed(milliseconds(5000)));
}

TEST(HttpServerTest, UpgradedConnectionsLeaveTheServer) {
  std::mutex mu;
  std::vector<WebSocketUpgrade> taken;
  std::promise<void> got;
  {
    Running r(
        [](Response& w, Request& q) {
          w.headers.Set("Access-Control-Allow-Origin", "*");
          w.upgrade = q.path == "/ws";
        },
        [&](WebSocketUpgrade&& up) {
          std::lock_guard lock(mu);
          taken.push_back(std::move(up));
          got.set_value();
        },
        milliseconds(200));
    Conn c(r.port());
    ASSERT_TRUE(c.SendRequest("GET", "/ws", {"Upgrade: websocket", "Connection: Upgrade"}));
    ASSERT_EQ(got.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(taken.size(), 1u);
      EXPECT_EQ(taken[0].request.target(), "/ws");
      EXPECT_EQ(taken[0].request[boost::beast::http::field::upgrade], "websocket");
      EXPECT_EQ(taken[0].headers.Get("Access-Control-Allow-Origin"), "*");
    }
    // Well past the silence limit, and through a shutdown, it stays open.
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_TRUE(c.StillOpen());
    r.Shutdown(milliseconds(1000));
    EXPECT_TRUE(c.StillOpen());
    std::lock_guard lock(mu);
    taken.clear();  // sockets go before their io_context
  }
}

}  // namespace
}  // namespace corvane::server
