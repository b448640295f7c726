/*
 * Matches a cleaned request path and its method against an ordered list of routes and runs the
 * handler of the first full match. Registration stores each route with its full path, the prefixes
 * of the enclosing routers included, so matching at any depth works on the whole path. ServeHTTP
 * first redirects unclean paths, then asks Find, which descends into sub-routers recursively and
 * fills in the request's route and variables before the handler runs.
 */
#include "internal/server/router.h"

#include <algorithm>

namespace corvane::server {
namespace {

// Empty pieces are kept: "/a/" gives "", "a", "" and "/" gives two empty pieces, so a trailing
// slash changes the count. The views point into `path`, which must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t slash = path.find('/', i);
    out.push_back(path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    if (slash == std::string_view::npos) return out;
    i = slash + 1;
  }
}

}  // namespace

Route& Route::Methods(std::initializer_list<std::string_view> methods) {
  for (std::string_view m : methods) methods_.emplace_back(m);
  return *this;
}

bool Route::MatchMethod(std::string_view method) const {
  if (methods_.empty() || std::find(methods_.begin(), methods_.end(), method) != methods_.end()) return true;
  // HEAD is GET without the body; the connection leaves the body out.
  return method == "HEAD" && std::find(methods_.begin(), methods_.end(), "GET") != methods_.end();
}

bool Route::MatchPath(std::string_view path, std::map<std::string, std::string, std::less<>>* vars) const {
  switch (kind_) {
    case Kind::kPrefix:
    case Kind::kSubrouter: return path.starts_with(path_);
    case Kind::kExact: break;
  }
  std::vector<std::string_view> parts = SplitPath(path);
  if (parts.size() != segments_.size()) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Segment& seg = segments_[i];
    if (seg.variable ? parts[i].empty() : parts[i] != seg.text) return false;
  }
  // Variables are stored in a second pass, so a path that fails at a late segment leaves `vars`
  // untouched.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (segments_[i].variable) (*vars)[segments_[i].text] = std::string(parts[i]);
  }
  return true;
}

Route& Router::HandleFunc(std::string_view tmpl, Handler handler) {
  auto route = std::make_unique<Route>();
  route->kind_ = Route::Kind::kExact;
  route->path_ = prefix_ + std::string(tmpl);
  for (std::string_view part : SplitPath(route->path_)) {
    Route::Segment seg;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      seg.variable = true;
      part = part.substr(1, part.size() - 2);
    }
    seg.text = std::string(part);
    route->segments_.push_back(std::move(seg));
  }
  route->handler_ = std::move(handler);
  // The route sits behind a unique_ptr, so the returned reference stays valid when routes_ grows.
  routes_.push_back(std::move(route));
  return *routes_.back();
}

Route& Router::PathPrefix(std::string_view prefix, Handler handler) {
  auto route = std::make_unique<Route>();
  route->kind_ = Route::Kind::kPrefix;
  route->path_ = prefix_ + std::string(prefix);
  route->handler_ = std::move(handler);
  routes_.push_back(std::move(route));
  return *routes_.back();
}

Router& Router::Subrouter(std::string_view prefix) {
  auto route = std::make_unique<Route>();
  route->kind_ = Route::Kind::kSubrouter;
  route->path_ = prefix_ + std::string(prefix);
  route->sub_ = std::make_unique<Router>();
  // Nesting adds up: "/v1" under "/api" gets the prefix "/api/v1".
  route->sub_->prefix_ = route->path_;
  routes_.push_back(std::move(route));
  return *routes_.back()->sub_;
}

Router::Match Router::Find(Request& r, const Handler** handler) const {
  Match best = Match::kNone;
  for (const auto& route : routes_) {
    std::map<std::string, std::string, std::less<>> vars;
    if (!route->MatchPath(r.path, &vars)) continue;
    if (route->kind_ == Route::Kind::kSubrouter) {
      Match m = route->sub_->Find(r, handler);
      if (m == Match::kMatch) return m;
      // Remembered but not final: a later route may still match fully, and only if none does is
      // the answer 405.
      if (m == Match::kMethodMismatch) best = m;
      continue;
    }
    if (!route->MatchMethod(r.method)) {
      best = Match::kMethodMismatch;
      // The first mismatched route names the request; a later full match overwrites it.
      if (r.route.empty()) r.route = route->path_;
      continue;
    }
    r.vars = std::move(vars);
    r.route = route->path_;
    *handler = &route->handler_;
    return Match::kMatch;
  }
  return best;
}

void Router::ServeHTTP(Response& w, Request& r) const {
  std::string clean = cleanPath(r.path);
  if (clean != r.path) {
    // r.path is held decoded, so the clean path must be escaped again for the header.
    std::string location = escapePath(clean);
    if (r.has_query) location += "?" + r.raw_query;
    w.headers.Set("Location", location);
    w.status = 301;
    return;
  }
  const Handler* handler = nullptr;
  switch (Find(r, &handler)) {
    case Match::kMatch: (*handler)(w, r); return;
    case Match::kMethodMismatch: w.status = 405; return;
    case Match::kNone: httpError(w, "404 page not found", 404); return;
  }
}

}  // namespace corvane::server
