// Request and response as the router and the handlers see them: plain values
// with no socket behind them, so handlers run the same under a test as under
// the HTTP server.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::server {

// Header fields in the order they were added; names compare without regard
// to ASCII letter case.
class Headers {
 public:
  // Replaces every field of that name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of that name, or "".
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;      // as sent: "GET", "OPTIONS", ...
  std::string target;      // the request target as sent: "/api/aircraft?x=1"
  std::string path;        // the decoded path: "/api/aircraft"
  std::string raw_query;   // the text after "?", undecoded
  bool has_query = false;  // the target had a "?" (possibly with nothing after it)
  Headers headers;
  std::string body;
  // Path variables of the matched route ("icao", "sourceId").
  std::map<std::string, std::string, std::less<>> vars;
  // Template of the route the router picked ("/api/aircraft/{icao}"), also
  // when only its method did not match; empty when none. Points into the
  // router, which outlives the request.
  std::string_view route;

  // A path variable, or "" when the route has none of that name.
  std::string_view Var(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set by the WebSocket route: instead of an HTTP answer, the connection is
  // taken out of the HTTP server and handed over with its request.
  bool upgrade = false;
};

using Handler = std::function<void(Response&, Request&)>;

// A plain-text failure answer: `text` and a line feed, with the text content
// type and "nosniff"; other headers already set are kept.
void httpError(Response& w, std::string_view text, int status);
// Marks an answer the tools poll every second: a cached copy is always stale.
inline void NoCache(Response& w) { w.headers.Set("Cache-Control", "no-cache"); }

// The path in canonical form: one slash between elements, no "." or ".."
// elements, rooted; a trailing slash is kept.
std::string cleanPath(std::string_view path);

// Percent-decodes a URL path; false for a malformed escape.
bool unescapePath(std::string_view in, std::string* out);
// Percent-encodes a path for a Location header.
std::string escapePath(std::string_view path);

// Splits a request target into decoded path and raw query. Accepts the
// origin form ("/a?b") and the absolute form ("http://host/a?b"); false for
// anything else or a malformed escape.
bool parseTarget(std::string_view target, Request* req);

}  // namespace corvane::server
