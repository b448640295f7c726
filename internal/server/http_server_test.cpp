#include "internal/server/http_server.h"

#include <atomic>
#include <functional>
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
  explicit Running(Handler h, UpgradeHandler up = {}, milliseconds silence = kSilenceTimeout,
                   std::function<void(HttpServer&)> setup = {})
      : server_(0, std::move(h), std::move(up), 2, silence) {
    if (setup) setup(server_);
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
  for (const char* raw :
       {"GARBAGE\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "GET * HTTP/1.1\r\nHost: x\r\n\r\n"}) {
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

// A whole request must come within its deadline, however it trickles in;
// the clock starts at its first byte, so an idle keep-alive connection and a
// pipelined request are not cut short.
TEST(HttpServerTest, RequestDeadlineTable) {
  constexpr milliseconds kDeadline{400};
  Running r(Echo(), {}, milliseconds(5000), [&](HttpServer& s) { s.SetRequestDeadline(kDeadline); });
  struct Case {
    const char* name;
    std::string head;     // sent at once
    std::string trickle;  // then one byte every 50 ms, up to 3 s in all
    bool served;
  } cases[] = {
      {"headers that never end", "GET /a HTTP/1.1\r\nHost: x\r\nX-Slow: ", std::string(60, 'a'), false},
      {"a body that trickles", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n\r\n", std::string(60, 'b'),
       false},
      {"the request line itself", "GET /", std::string(60, 'c'), false},
      {"a whole request at once", "GET /d HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
  };
  for (const Case& c : cases) {
    Conn conn(r.port());
    ASSERT_TRUE(conn.Send(c.head)) << c.name;
    bool closed = false;
    for (char ch : c.trickle) {
      if (!conn.StillOpen() || !conn.Send(std::string(1, ch))) {
        closed = true;
        break;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    if (c.served) {
      auto res = conn.Read();
      ASSERT_TRUE(res) << c.name;
      EXPECT_EQ(res->status, 200) << c.name;
    } else {
      // Cut off by the deadline, well before the silence limit could act.
      EXPECT_TRUE(closed) << c.name;
    }
  }
}

TEST(HttpServerTest, TheDeadlineStartsWithEachRequest) {
  constexpr milliseconds kDeadline{300};
  Running r(Echo(), {}, milliseconds(5000), [&](HttpServer& s) { s.SetRequestDeadline(kDeadline); });
  Conn conn(r.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn.SendRequest("GET", "/n" + std::to_string(i)));
    auto res = conn.Read();
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->body, "GET /n" + std::to_string(i));
    // Idle between requests for twice the deadline: only silence counts there.
    std::this_thread::sleep_for(2 * kDeadline);
    ASSERT_TRUE(conn.StillOpen()) << i;
  }
  // Two requests in one piece: the second gets a deadline of its own.
  ASSERT_TRUE(conn.Send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto one = conn.Read(), two = conn.Read();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->body, "GET /p1");
  EXPECT_EQ(two->body, "GET /p2");
}

// One client address holds at most so many connections, upgraded ones
// included; a connection over the limit is closed before anything is read,
// and a place given back is free again.
TEST(HttpServerTest, ConnectionsPerClientAddress) {
  std::mutex mu;
  std::vector<WebSocketUpgrade> taken;
  {
    Running r(
        [](Response& w, Request& q) {
          w.upgrade = q.path == "/ws";
          w.body = "ok";
        },
        [&](WebSocketUpgrade&& up) {
          std::lock_guard lock(mu);
          taken.push_back(std::move(up));
        },
        kSilenceTimeout, [](HttpServer& s) { s.SetMaxConnectionsPerClient(3); });
    auto served = [&](Conn& c) {
      if (!c.SendRequest("GET", "/x")) return false;
      auto res = c.Read();
      return res && res->status == 200;
    };
    Conn a(r.port()), b(r.port());
    ASSERT_TRUE(served(a));
    ASSERT_TRUE(served(b));
    Conn ws(r.port());
    ASSERT_TRUE(ws.SendRequest("GET", "/ws", {"Upgrade: websocket", "Connection: Upgrade"}));
    ASSERT_TRUE([&] {
      for (int i = 0; i < 1000; ++i) {
        {
          std::lock_guard lock(mu);
          if (!taken.empty()) return true;
        }
        std::this_thread::sleep_for(milliseconds(10));
      }
      return false;
    }());
    // Three held, one of them upgraded: the fourth goes.
    Conn over(r.port());
    EXPECT_FALSE(served(over));
    EXPECT_TRUE(over.WaitClosed(milliseconds(5000)));
    // The upgraded one ends: its place is free.
    {
      std::lock_guard lock(mu);
      taken.clear();
    }
    bool again = false;
    for (int i = 0; i < 500 && !again; ++i) {
      Conn c(r.port());
      again = served(c);
      if (!again) std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(again);
    EXPECT_TRUE(a.StillOpen());
    EXPECT_TRUE(b.StillOpen());
  }
}

}  // namespace
}  // namespace corvane::server
