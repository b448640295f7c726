/*
 * Checks the way from a raw request target to a handler: parseTarget decodes the target, cleanPath
 * normalises the path, the Router picks the route and escapePath rebuilds the path for a redirect.
 * Table tests exercise the helpers and Headers on their own, while the RouterTest fixture sends a
 * method and target through parser and router together. Its handlers write their name and
 * variables into the body, so the body shows which route ran.
 */
#include "internal/server/router.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane::server {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           // A trailing slash in the input survives, so "/static/./" gives "/static/" but
           // "/static/." gives "/static". In "/a/b/../../..//" two ".." remove b and a, and the
           // third has nothing left to remove and stays at the root. Only whole "." and ".."
           // segments are special: "/..." and "/.hidden" pass unchanged.
           Case{"/", "/"},
           Case{"", "/"},
           Case{"/api/aircraft", "/api/aircraft"},
           Case{"/api/aircraft/", "/api/aircraft/"},
           Case{"//api//aircraft", "/api/aircraft"},
           Case{"/static/css/../js/app.js", "/static/js/app.js"},
           Case{"/static/./js/app.js", "/static/js/app.js"},
           Case{"/static/.", "/static"},
           Case{"/static/./", "/static/"},
           Case{"/..", "/"},
           Case{"/../../etc/passwd", "/etc/passwd"},
           Case{"/a/b/../../..//", "/"},
           Case{"/a/b/c/..", "/a/b"},
           Case{"/a/b/c/../", "/a/b/"},
           Case{"/...", "/..."},
           Case{"/.hidden", "/.hidden"},
           Case{"api", "/api"},
       }) {
    EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  }
}

TEST(ParseTargetTest, DecodesThePathAndKeepsTheQueryRaw) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
    bool has_query;
  };
  // Decoding does not clean: "%2e%2e" becomes ".." and stays in the path for the router to deal
  // with. "%2F" turns into a real slash, so it later separates segments. has_query tells
  // "/api/aircraft?" from "/api/aircraft", as both have an empty raw_query.
  for (const Case& c : {
           Case{"/api/aircraft", true, "/api/aircraft", "", false},
           Case{"/api/aircraft?x=1&y=%20", true, "/api/aircraft", "x=1&y=%20", true},
           Case{"/api/aircraft?", true, "/api/aircraft", "", true},
           Case{"/static/css%2Fstyle.css", true, "/static/css/style.css", "", false},
           Case{"/static/%2e%2e/x", true, "/static/../x", "", false},
           Case{"/a%20b", true, "/a b", "", false},
           Case{"http://example.com/api/stats?q", true, "/api/stats", "q", true},
           Case{"http://example.com", true, "/", "", false},
           Case{"/bad%zz", false, "", "", false},
           Case{"/bad%4", false, "", "", false},
           Case{"*", false, "", "", false},
           Case{"api", false, "", "", false},
       }) {
    Request r;
    ASSERT_EQ(parseTarget(c.target, &r), c.ok) << c.target;
    // For a rejected target only the return value is checked, not what is left in the Request.
    if (!c.ok) continue;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.raw_query, c.query) << c.target;
    EXPECT_EQ(r.has_query, c.has_query) << c.target;
  }
}

TEST(EscapePathTest, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(escapePath("/static/js/app.js"), "/static/js/app.js");
  // "ü" is two bytes in UTF-8, C3 and BC, and each is escaped on its own.
  EXPECT_EQ(escapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
  // Raw line breaks would end the Location header early, so they must come out escaped.
  EXPECT_EQ(escapePath("/a\r\nb"), "/a%0D%0Ab");
  EXPECT_EQ(escapePath("/-_.~$&+,:;=@"), "/-_.~$&+,:;=@");
}

TEST(HeadersTest, NamesCompareWithoutCaseAndSetReplaces) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("content-type", "b");
  // Add keeps both values and Get returns the first. The size of 1 after Set shows that it
  // replaced both, not just one.
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  h.Set("Content-TYPE", "c");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.Get("content-type"), "c");
  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  // A missing header reads as an empty string, so Has is needed to tell missing from empty.
  EXPECT_EQ(h.Get("Content-Type"), "");
}

// A router like the server's, whose handlers write their name and variables.
class RouterTest : public ::testing::Test {
 protected:
  // "/ws", "/static/", "/favicon.ico" and "/" name no methods and so accept any, which the tables
  // below rely on.
  RouterTest() {
    Router& api = router_.Subrouter("/api");
    api.HandleFunc("/aircraft", Named("aircraft")).Methods({"GET"});
    api.HandleFunc("/aircraft/{icao}", Named("details")).Methods({"GET"});
    api.HandleFunc("/coverage/{sourceId}", Named("coverage")).Methods({"GET"});
    api.HandleFunc("/pair/{a}/x/{b}", Named("pair")).Methods({"GET", "PUT"});
    router_.HandleFunc("/ws", Named("ws"));
    router_.PathPrefix("/static/", Named("static"));
    router_.HandleFunc("/favicon.ico", Named("favicon"));
    router_.HandleFunc("/", Named("index"));
  }

  // The handler sets no status, so the 200 expected in the tables is the Response's default.
  static Handler Named(std::string name) {
    return [name](Response& w, Request& r) {
      w.body = name;
      for (const auto& [k, v] : r.vars) w.body += " " + k + "=" + v;
    };
  }

  // The target goes through parseTarget, so handlers see decoded values: "a%20b" arrives as "a b".
  Response Serve(const std::string& method, const std::string& target) {
    Request r;
    r.method = method;
    EXPECT_TRUE(parseTarget(target, &r)) << target;
    Response w;
    router_.ServeHTTP(w, r);
    return w;
  }

  Router router_;
};

TEST_F(RouterTest, RoutesTable) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // "/api/aircraft/" splits into as many segments as "/api/aircraft/{icao}", but the last is empty
  // and a variable needs text, hence 404. "/apix" does begin with the sub-router's "/api", yet no
  // full template inside it matches. "/api/pair//x/2" never gets as far as matching, because the
  // double slash is redirected first. Lower-case "get" gives 405, since methods compare exactly,
  // while HEAD is accepted wherever GET is.
  for (const Case& c : {
           Case{"GET", "/api/aircraft", 200, "aircraft"},
           Case{"GET", "/api/aircraft/4CA2D6", 200, "details icao=4CA2D6"},
           Case{"GET", "/api/aircraft/a%20b", 200, "details icao=a b"},
           Case{"GET", "/api/coverage/rx-1", 200, "coverage sourceId=rx-1"},
           Case{"PUT", "/api/pair/1/x/2", 200, "pair a=1 b=2"},
           Case{"GET", "/api/aircraft/", 404, "404 page not found\n"},
           Case{"GET", "/api/aircraft/4CA2D6/more", 404, "404 page not found\n"},
           Case{"GET", "/api", 404, "404 page not found\n"},
           Case{"GET", "/api/", 404, "404 page not found\n"},
           Case{"GET", "/apix", 404, "404 page not found\n"},
           Case{"GET", "/api/pair//x/2", 301, ""},
           Case{"POST", "/api/aircraft", 405, ""},
           Case{"HEAD", "/api/aircraft", 200, "aircraft"},
           Case{"HEAD", "/api/pair/1/x/2", 200, "pair a=1 b=2"},
           Case{"HEAD", "/ws", 200, "ws"},
           Case{"get", "/api/aircraft/1", 405, ""},
           Case{"DELETE", "/api/pair/1/x/2", 405, ""},
           Case{"POST", "/api/nothing", 404, "404 page not found\n"},
           Case{"GET", "/ws", 200, "ws"},
           Case{"POST", "/ws", 200, "ws"},
           Case{"GET", "/ws/", 404, "404 page not found\n"},
           Case{"GET", "/static/", 200, "static"},
           Case{"POST", "/static/js/app.js", 200, "static"},
           Case{"GET", "/static", 404, "404 page not found\n"},
           Case{"GET", "/favicon.ico", 200, "favicon"},
           Case{"GET", "/", 200, "index"},
           Case{"DELETE", "/", 200, "index"},
           Case{"GET", "/index.html", 404, "404 page not found\n"},
       }) {
    Response w = Serve(c.method, c.target);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(RouterTest, UncleanPathsRedirectToTheCleanPathWithTheQuery) {
  struct Case {
    const char* target;
    const char* location;
  };
  // The path is decoded, cleaned and escaped again, while the query is copied raw:
  // "/a/../b%20c?q=%41" keeps "%41" as it came. In "/..?" the query is empty but present, so the
  // "?" stays.
  for (const Case& c : {
           Case{"/static/css/../js/app.js", "/static/js/app.js"},
           Case{"//api/aircraft?x=1", "/api/aircraft?x=1"},
           Case{"/api/./stats/", "/api/stats/"},
           Case{"/static/%2e%2e/%2e%2e/etc/passwd", "/etc/passwd"},
           Case{"/a/../b%20c?q=%41", "/b%20c?q=%41"},
           Case{"/..?", "/?"},
       }) {
    Response w = Serve("GET", c.target);
    EXPECT_EQ(w.status, 301) << c.target;
    EXPECT_EQ(w.headers.Get("Location"), c.location) << c.target;
    EXPECT_EQ(w.body, "") << c.target;
  }
}

TEST_F(RouterTest, FirstMatchWinsInRegistrationOrder) {
  Router r;
  // "/x/y" fits all three routes. The variable route wins only because it was added first; the
  // literal "/x/y" gets no preference.
  r.HandleFunc("/x/{v}", Named("first"));
  r.HandleFunc("/x/y", Named("second"));
  r.PathPrefix("/x/", Named("prefix"));
  Request q;
  q.method = "GET";
  ASSERT_TRUE(parseTarget("/x/y", &q));
  Response w;
  r.ServeHTTP(w, q);
  EXPECT_EQ(w.body, "first v=y");
}

TEST_F(RouterTest, AMethodMismatchYieldsToALaterFullMatch) {
  Router r;
  // For POST the first route matches by path only. Find notes the mismatch and goes on, and the
  // second route turns the pending 405 into a 200.
  r.HandleFunc("/x", Named("get")).Methods({"GET"});
  r.HandleFunc("/x", Named("any"));
  Request q;
  q.method = "POST";
  ASSERT_TRUE(parseTarget("/x", &q));
  Response w;
  r.ServeHTTP(w, q);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "any");
}

}  // namespace
}  // namespace corvane::server
