// Router: the request router of the web server.
//
// Routes are tried in the order they were added and the first full match
// wins. A route is an exact path template ("/aircraft/{icao}": a variable
// matches one non-empty segment), a path prefix ("/static/"), or a
// sub-router under a prefix ("/api") holding routes of its own. A route may
// be limited to methods; a request whose path matches some route but whose
// method matches none is answered 405 with an empty body, one that matches
// nothing 404 "404 page not found". A path not in clean form is redirected
// (301) to its clean form, the query kept.
//
//   Router r;
//   Router& api = r.Subrouter("/api");
//   api.HandleFunc("/aircraft/{icao}", details).Methods({"GET"});
//   r.PathPrefix("/static/", files);
//   r.ServeHTTP(w, req);
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/http.h"

namespace corvane::server {

class Router;

class Route {
 public:
  // Limits the route to these methods (compared exactly, letter case included).
  Route& Methods(std::initializer_list<std::string_view> methods);

 private:
  friend class Router;
  enum class Kind { kExact, kPrefix, kSubrouter };
  struct Segment {
    std::string text;  // literal text, or the variable's name
    bool variable = false;
  };

  // Matches the path alone; fills `vars` on success.
  bool MatchPath(std::string_view path, std::map<std::string, std::string, std::less<>>* vars) const;
  bool MatchMethod(std::string_view method) const;

  Kind kind_ = Kind::kExact;
  std::string path_;               // full template or prefix
  std::vector<Segment> segments_;  // kExact: the template split at "/"
  std::vector<std::string> methods_;
  Handler handler_;
  std::unique_ptr<Router> sub_;
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A route for exactly the paths of `tmpl` (below this router's prefix).
  Route& HandleFunc(std::string_view tmpl, Handler handler);
  // A route for every path that begins with `prefix`.
  Route& PathPrefix(std::string_view prefix, Handler handler);
  // A router for the paths under `prefix`; its templates are written
  // without the prefix.
  Router& Subrouter(std::string_view prefix);

  void ServeHTTP(Response& w, Request& r) const;

 private:
  enum class Match { kNone, kMethodMismatch, kMatch };
  Match Find(Request& r, const Handler** handler) const;

  std::string prefix_;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace corvane::server
