// The web server over a real socket on 127.0.0.1: routes, methods, CORS,
// static files, redirects and the listening rules.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assets/static.h"
#include "internal/merger/merger.h"
#include "internal/server/server.h"
#include "tests/support/raw_http.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;
using testing::rawhttp::Conn;
using testing::rawhttp::Response;

// Drives the web server over loopback sockets and compares status, headers and body with tables of
// expected answers. The fixture owns a merger that knows one aircraft; tests put a LiveServer
// around it, on a port the system picks, and connect to the port it reports. LiveServer runs the
// blocking Start() on a task and collects its error in Stop(). Being local to a test, it is gone
// before the fixture's merger is. Expected file bodies come from the same embedded assets that are
// served, and a missing asset yields a marker text, so the comparison fails readably.
std::string StaticFile(const std::string& name) {
  auto f = assets::Static.ReadFile(name);
  return f.ok() ? std::string(*f) : std::string("<missing " + name + ">");
}

// A Server on an ephemeral port, started on a task of its own.
class LiveServer {
 public:
  // Returns once the server is listening or 10 s have passed. A port of 0 means that it never
  // listened, which tests check before relying on it.
  LiveServer(merger::Merger& m, const assets::FileSystem& files, server::OriginConfig origin = {51.47, -0.46, "O"})
      : server_(server::NewServer(0, m, files, std::move(origin))) {
    // Start() blocks for as long as the server runs. The async policy forces a thread; a deferred
    // task would not begin before get(), and the wait below would run out.
    task_ = std::async(std::launch::async, [this] { return server_->Start(); });
    port_ = server_->WaitListening(milliseconds(10000));
  }
  ~LiveServer() { Stop(); }
  // May be called repeatedly: a future gives its value only once, so the error is kept for later
  // calls, including the destructor's. The server must be stopped before get(), which would
  // otherwise wait for a Start() that does not return.
  common::Error Stop() {
    if (!stopped_) {
      stopped_ = true;
      server_->Stop();
      result_ = task_.get();
    }
    return result_;
  }
  uint16_t port() const { return port_; }

 private:
  // Declared before task_, so it is destroyed after the future whose lambda calls into it.
  std::unique_ptr<server::Server> server_;
  std::future<common::Error> task_;
  uint16_t port_ = 0;
  bool stopped_ = false;
  common::Error result_;
};

class HttpTest : public ::testing::Test {
 protected:
  // Runs anew for each test, so no test sees another's aircraft. The address is the one the
  // request tables ask for as 4ca2d6.
  HttpTest() {
    modes::Aircraft a;
    a.ICAO24 = 0x4CA2D6;
    a.Latitude = 51.5;
    a.Longitude = -0.1;
    // "rx" is just the name given with the update and is not registered as a source, which is why
    // /api/sources is expected to answer with a count of 0.
    merger_->UpdateAircraft("rx", a, -12, common::Time::Now());
  }

  // The initializer runs before the constructor body, which already uses the merger.
  std::unique_ptr<merger::Merger> merger_ = merger::NewMerger();
};

// Applied to errors and redirects as well as to successful answers: a browser hides a cross-origin
// answer from the page when the allow-origin header is absent.
void ExpectCORS(const Response& r, const std::string& what) {
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << what;
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS") << what;
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization") << what;
}

TEST_F(HttpTest, RequestTable) {
  LiveServer srv(*merger_, assets::Static);
  ASSERT_GT(srv.port(), 0);

  const std::string kNotFound = "404 page not found\n";
  const std::string kText = "text/plain; charset=utf-8";
  const std::string kJSON = "application/json";
  const std::string kCache = "public, max-age=3600";
  struct Case {
    std::string method, target;
    int status;
    std::string type;      // Content-Type, "" for none
    std::string cache;     // Cache-Control, "" for none
    std::string body;      // exact body; "*" for any non-empty one
    std::string location;  // Location, for 301
  };
  // An address must fit 24 bits: FFFFFFFF is refused with 400, while FFFFFF is well formed but
  // unknown and gets 404. API routes answer 405 to other methods, but files and the page accept
  // POST. Paths are cleaned before routing and the client is redirected, keeping its query:
  // "/static/%2e%2e/%2e%2e/etc/passwd" decodes to "/static/../../etc/passwd" and leads to
  // "/etc/passwd", which is then an ordinary 404.
  const std::vector<Case> cases = {
      {"GET", "/api/aircraft", 200, kJSON, "", "*", ""},
      {"GET", "/api/aircraft/4ca2d6", 200, kJSON, "", "*", ""},
      {"GET", "/api/aircraft/XYZ", 400, kText, "", "Invalid ICAO address\n", ""},
      {"GET", "/api/aircraft/FFFFFF", 404, kText, "", "Aircraft not found\n", ""},
      {"GET", "/api/aircraft/FFFFFFFF", 400, kText, "", "Invalid ICAO address\n", ""},
      {"GET", "/api/aircraft/0x4ca2d6", 200, kJSON, "", "*", ""},
      {"GET", "/api/debug/aircraft", 200, kJSON, "", "*", ""},
      {"GET", "/api/sources", 200, kJSON, "", "{\"count\":0,\"sources\":[]}\n", ""},
      {"GET", "/api/stats", 200, kJSON, "", "*", ""},
      {"GET", "/api/origin", 200, kJSON, "", "{\"latitude\":51.47,\"longitude\":-0.46,\"name\":\"O\"}\n", ""},
      {"GET", "/api/coverage/rx", 200, kJSON, "", "*", ""},
      {"GET", "/api/heatmap/rx", 200, kJSON, "", "*", ""},
      {"GET", "/api/origin?x=1", 200, kJSON, "", "*", ""},
      {"POST", "/api/aircraft", 405, "", "", "", ""},
      {"PUT", "/api/stats", 405, "", "", "", ""},
      {"DELETE", "/api/aircraft/4CA2D6", 405, "", "", "", ""},
      {"POST", "/api/heatmap/rx", 405, "", "", "", ""},
      {"GET", "/api/aircraft/", 404, kText, "", kNotFound, ""},
      {"GET", "/api", 404, kText, "", kNotFound, ""},
      {"GET", "/api/", 404, kText, "", kNotFound, ""},
      {"GET", "/api/nothing", 404, kText, "", kNotFound, ""},
      {"GET", "/static/js/app.js", 200, "application/javascript", kCache, StaticFile("static/js/app.js"), ""},
      {"GET", "/static/css/style.css", 200, "text/css", kCache, StaticFile("static/css/style.css"), ""},
      {"GET", "/static/aircraft-icon.svg", 200, "image/svg+xml", kCache, StaticFile("static/aircraft-icon.svg"), ""},
      {"GET", "/static/index.html", 200, "text/html", kCache, StaticFile("static/index.html"), ""},
      {"GET", "/static/favicon.ico", 200, "image/x-icon", kCache, StaticFile("static/favicon.ico"), ""},
      {"POST", "/static/js/app.js", 200, "application/javascript", kCache, StaticFile("static/js/app.js"), ""},
      {"GET", "/static/js%2Fapp.js", 200, "application/javascript", kCache, StaticFile("static/js/app.js"), ""},
      {"GET", "/static/", 404, kText, "", kNotFound, ""},
      {"GET", "/static/css", 404, kText, "", kNotFound, ""},
      {"GET", "/static/css/", 404, kText, "", kNotFound, ""},
      {"GET", "/static", 404, kText, "", kNotFound, ""},
      {"GET", "/static/nothing.js", 404, kText, "", kNotFound, ""},
      {"GET", "/static/css/../js/app.js", 301, "", "", "", "/static/js/app.js"},
      {"GET", "/static/css/../js/app.js?v=2", 301, "", "", "", "/static/js/app.js?v=2"},
      {"GET", "//api//stats/", 301, "", "", "", "/api/stats/"},
      {"GET", "/static/%2e%2e/%2e%2e/etc/passwd", 301, "", "", "", "/etc/passwd"},
      {"GET", "/etc/passwd", 404, kText, "", kNotFound, ""},
      {"GET", "/", 200, "text/html", "", StaticFile("static/index.html"), ""},
      {"POST", "/", 200, "text/html", "", StaticFile("static/index.html"), ""},
      {"GET", "/?x=1", 200, "text/html", "", StaticFile("static/index.html"), ""},
      {"GET", "/index.html", 404, kText, "", kNotFound, ""},
      {"GET", "/favicon.ico", 200, "image/x-icon", "", StaticFile("static/favicon.ico"), ""},
  };

  // All on one keep-alive connection; it stays usable after every answer.
  Conn conn(srv.port());
  ASSERT_TRUE(conn.connected());
  for (const Case& c : cases) {
    const std::string what = c.method + " " + c.target;
    // A failed send or read ends the test, because the remaining cases share this connection.
    ASSERT_TRUE(conn.SendRequest(c.method, c.target)) << what;
    std::optional<Response> r = conn.Read();
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, c.status) << what;
    ExpectCORS(*r, what);
    // An absent header reads as an empty string, so "" in the table demands that the header is not
    // sent.
    EXPECT_EQ(r->Header("Content-Type"), c.type) << what;
    EXPECT_EQ(r->Header("Cache-Control"), c.cache) << what;
    EXPECT_EQ(r->Header("Location"), c.location) << what;
    // Each "*" row is a JSON route, so the form can be checked without fixing values.
    if (c.body == "*") {
      EXPECT_FALSE(r->body.empty()) << what;
      EXPECT_EQ(r->body.back(), '\n') << what;
      EXPECT_TRUE(nlohmann::json::accept(r->body)) << what;
    } else {
      EXPECT_EQ(r->body, c.body) << what;
    }
    // In this table plain text is the type of the 400 and 404 answers; the header keeps browsers
    // from guessing another type.
    if (c.type == kText) {
      EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff") << what;
    }
    // Also holds for the empty 301 and 405 answers, which must say "0". On a kept-alive connection
    // the client would otherwise not know where the answer ends.
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size())) << what;
  }
}

TEST_F(HttpTest, OptionsIsAnsweredEverywhereBeforeRouting) {
  LiveServer srv(*merger_, assets::Static);
  // The list mixes a real route, unknown paths, the handshake route, a path that GET would
  // redirect ("/a/../b") and the "*" form, which is not a path at all.
  for (const char* target :
       {"/api/aircraft", "/api/aircraft/", "/api", "/nothing/at/all", "/static/x", "/ws", "/", "/a/../b", "*"}) {
    Conn c(srv.port());
    // The preflight asks for POST, which is not among the allowed methods. The answer is still 200
    // with the fixed list, and the browser draws the conclusion.
    ASSERT_TRUE(
        c.SendRequest("OPTIONS", target, {"Origin: http://example.test", "Access-Control-Request-Method: POST"}));
    auto r = c.Read();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->body, "") << target;
    EXPECT_EQ(r->Header("Content-Length"), "0") << target;
    ExpectCORS(*r, target);
  }
}

TEST_F(HttpTest, TheWebSocketRouteTakesAnyMethodToTheHandshake) {
  // The route itself has no method rule: the handshake answers, 400 for a
  // GET without upgrade headers and 405 for any other method.
  LiveServer srv(*merger_, assets::Static);
  for (auto [method, status] : {std::pair{"GET", 400}, std::pair{"POST", 405}}) {
    auto r = testing::rawhttp::Request(srv.port(), method, "/ws");
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, status) << method;
  }
}

// Odd requests: a missing Host, HEAD on every read-only route, CORS, and
// the heat map of a receiver that has heard nothing.
TEST_F(HttpTest, OddRequestsTable) {
  LiveServer srv(*merger_, assets::Static);
  struct Raw {
    const char* name;
    std::string bytes;
    int status;
    // True when the server must close the connection itself after answering; false leaves that
    // unchecked.
    bool closes;
  } raws[] = {
      {"HTTP/1.1 without Host", "GET /api/stats HTTP/1.1\r\n\r\n", 400, true},
      {"HTTP/1.1 with an empty Host", "GET /api/stats HTTP/1.1\r\nHost:\r\n\r\n", 200, false},
      {"HTTP/1.0 without Host", "GET /api/stats HTTP/1.0\r\n\r\n", 200, true},
  };
  for (const Raw& c : raws) {
    Conn conn(srv.port());
    // Sent byte for byte, so the request has exactly the Host line written in the table. HTTP/1.1
    // requires that field, though it may be empty; HTTP/1.0 does not, and closes after the answer
    // unless asked to stay open.
    ASSERT_TRUE(conn.Send(c.bytes)) << c.name;
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.closes) {
      EXPECT_TRUE(conn.WaitClosed(milliseconds(5000))) << c.name;
    }
  }

  // HEAD is GET without the body, on one connection that stays usable.
  Conn conn(srv.port());
  for (const char* target :
       {"/api/aircraft", "/api/aircraft/4ca2d6", "/api/stats", "/api/sources", "/api/origin", "/api/debug/aircraft",
        "/api/coverage/rx", "/api/heatmap/rx", "/data/aircraft.json", "/data/receiver.json", "/metrics"}) {
    // The GET goes over a connection of its own and supplies the type to compare with, leaving the
    // shared connection to HEAD requests.
    auto get = testing::rawhttp::Get(srv.port(), target);
    ASSERT_TRUE(get) << target;
    ASSERT_TRUE(conn.SendRequest("HEAD", target)) << target;
    // The reader has to be told that this answers a HEAD: Content-Length announces a body that is
    // not sent, and waiting for it would stall.
    auto head = conn.Read(/*head=*/true);
    ASSERT_TRUE(head) << target;
    EXPECT_EQ(head->status, 200) << target;
    EXPECT_EQ(head->Header("Content-Type"), get->Header("Content-Type")) << target;
    EXPECT_FALSE(head->Header("Content-Length").empty()) << target;
    EXPECT_TRUE(head->body.empty()) << target;
    ExpectCORS(*head, target);
  }
  // Had a HEAD answer carried a body, its bytes would still be queued and would be taken for the
  // start of this answer.
  ASSERT_TRUE(conn.SendRequest("GET", "/api/stats"));
  auto after = conn.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);

  // Nothing heard: bounds that are the origin, min never above max.
  auto heat = testing::rawhttp::Get(srv.port(), "/api/heatmap/nobody");
  ASSERT_TRUE(heat);
  const nlohmann::json b = nlohmann::json::parse(heat->body)["bounds"];
  // The numbers are LiveServer's default origin. The JSON library keeps object keys sorted, so the
  // dumped text has a fixed order whatever order the server wrote.
  EXPECT_EQ(b.dump(), R"({"maxLat":51.47,"maxLon":-0.46,"minLat":51.47,"minLon":-0.46})");
}

TEST_F(HttpTest, HeadOfThePageHasItsLengthButNoBody) {
  LiveServer srv(*merger_, assets::Static);
  Conn c(srv.port());
  ASSERT_TRUE(c.SendRequest("HEAD", "/"));
  auto r = c.Read(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The length is that of the page a GET would return, although no byte of it follows.
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(StaticFile("static/index.html").size()));
  ASSERT_TRUE(c.SendRequest("GET", "/api/stats"));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(HttpTest, ContentTypesOfOddNamesAndMissingPageAndIcon) {
  // The array also holds the terminating zero; the size of 1 in the table below leaves it out, so
  // the body is just "x".
  static constexpr unsigned char kX[] = "x";
  // "APP.JS" shows that extensions are matched by case, and "a.b/noext" that a dot in a directory
  // name is no extension; both fall back to octet-stream. The tree has no page or icon, so "/" and
  // "/favicon.ico" give their own 404 texts.
  const assets::File files[] = {
      {"static/APP.JS", kX, 1},    {"static/LICENSE", kX, 1},  {"static/a.b/noext", kX, 1},
      {"static/data.json", kX, 1}, {"static/img.jpeg", kX, 1},
  };
  assets::FileSystem tree(files, std::size(files));
  LiveServer srv(*merger_, tree);
  struct Case {
    const char* target;
    int status;
    const char* type;
    const char* body;
  };
  for (const Case& c : {
           Case{"/static/APP.JS", 200, "application/octet-stream", "x"},
           Case{"/static/LICENSE", 200, "application/octet-stream", "x"},
           Case{"/static/a.b/noext", 200, "application/octet-stream", "x"},
           Case{"/static/data.json", 200, "application/json", "x"},
           Case{"/static/img.jpeg", 200, "image/jpeg", "x"},
           Case{"/", 404, "text/plain; charset=utf-8", "Page not found\n"},
           Case{"/favicon.ico", 404, "text/plain; charset=utf-8", "Favicon not found\n"},
       }) {
    auto r = testing::rawhttp::Get(srv.port(), c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->Header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    ExpectCORS(*r, c.target);
  }
}

TEST_F(HttpTest, StartReportsAPortInUseAtOnceAndServerClosedAfterStop) {
  LiveServer first(*merger_, assets::Static);
  ASSERT_GT(first.port(), 0);
  // Asks for the port the first server already holds, so binding must fail.
  auto second = server::NewServer(first.port(), *merger_, assets::Static, {});
  auto result = std::async(std::launch::async, [&] { return second->Start(); });
  // Start() normally blocks, so being ready within the limit shows that the bind error ended it.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  common::Error err = result.get();
  ASSERT_TRUE(err);
  // A caller must be able to tell a failed start from an orderly stop, so this error may not count
  // as "server closed".
  EXPECT_FALSE(server::IsServerClosed(err));
  // For port 40001 the text is "listen tcp :40001: bind: Address already in use"; the last part is
  // the system's own message.
  EXPECT_EQ(err.message(), "listen tcp :" + std::to_string(first.port()) + ": bind: Address already in use");
  // Start() has already returned, so there is nothing to wait for; 0 says that no port was opened.
  EXPECT_EQ(second->WaitListening(milliseconds(0)), 0);
  second->Stop();

  // This is what the first server's Start() returned. An orderly stop also yields an error, but
  // one that IsServerClosed recognises.
  common::Error closed = first.Stop();
  EXPECT_TRUE(server::IsServerClosed(closed)) << closed.message();
}

TEST_F(HttpTest, StopBeforeStartMakesStartReturnAtOnce) {
  auto s = server::NewServer(0, *merger_, assets::Static, {});
  s->Stop();
  // Called directly on the test's thread: the earlier Stop() has to be remembered, or this call
  // would serve on and the test would hang.
  common::Error err = s->Start();
  EXPECT_TRUE(server::IsServerClosed(err));
}

TEST_F(HttpTest, StopClosesIdleKeepAliveConnections) {
  LiveServer srv(*merger_, assets::Static);
  Conn c(srv.port());
  ASSERT_TRUE(c.SendRequest("GET", "/api/stats"));
  // Reading the whole answer first leaves the connection open with no request pending, which is
  // the idle state this test is about.
  ASSERT_TRUE(c.Read());
  // Returns only after Start() has, so the wait below looks at a server that has finished.
  srv.Stop();
  EXPECT_TRUE(c.WaitClosed(milliseconds(5000)));
}

}  // namespace
}  // namespace corvane
