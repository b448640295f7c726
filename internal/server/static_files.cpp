/*
 * Answers requests for the web client from the in-memory tree: a handler looks one name up, and a
 * miss becomes a 404 while a hit sets the headers, status 200 and the body. Index and Favicon go
 * through ServeEmbedded with a fixed name and type; Static derives both from the request path and
 * is the only one to add a cache lifetime.
 */
#include "internal/server/static_files.h"

#include <string>

namespace corvane::server {

std::string_view getContentType(std::string_view ext) {
  if (ext == ".html") return "text/html";
  if (ext == ".css") return "text/css";
  if (ext == ".js") return "application/javascript";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg") return "image/jpeg";
  if (ext == ".jpeg") return "image/jpeg";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/x-icon";
  return "application/octet-stream";
}

namespace {

// The suffix from the last "." of the last path element; "" without one.
std::string_view Ext(std::string_view name) {
  // Scanning from the end gives ".js" for "app.min.js". The slash test keeps a dot in a directory
  // name from counting, so "v1.2/readme" has no extension.
  for (size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace

// Needs a path of at least 7 characters, as under "/static/"; substr throws std::out_of_range on a
// shorter one.
void StaticFiles::Static(Response& w, Request& r) const {
  // "/static/css/style.css" -> "static/css/style.css". The tree is looked up
  // by exact name in memory: no name can reach outside it.
  std::string name = "static" + r.path.substr(7);
  auto data = files_.ReadFile(name);
  if (!data.ok()) {
    httpError(w, "404 page not found", 404);
    return;
  }
  w.headers.Set("Content-Type", getContentType(Ext(name)));
  w.headers.Set("Cache-Control", "public, max-age=3600");
  w.status = 200;
  w.body.assign(*data);
}

void StaticFiles::ServeEmbedded(Response& w, std::string_view name, std::string_view type,
                                std::string_view missing) const {
  auto data = files_.ReadFile(name);
  if (!data.ok()) {
    httpError(w, missing, 404);
    return;
  }
  w.headers.Set("Content-Type", type);
  w.status = 200;
  w.body.assign(*data);
}

void StaticFiles::Index(Response& w, Request&) const {
  ServeEmbedded(w, "static/index.html", "text/html", "Page not found");
}

void StaticFiles::Favicon(Response& w, Request&) const {
  ServeEmbedded(w, "static/favicon.ico", "image/x-icon", "Favicon not found");
}

}  // namespace corvane::server
