// StaticFiles: the embedded web client: the "/static/" prefix, the page and
// the icon, looked up by exact name in the in-memory tree.
#pragma once

#include <string_view>

#include "assets/static.h"
#include "internal/server/http.h"

namespace corvane::server {

class StaticFiles {
 public:
  // `files` must outlive it.
  explicit StaticFiles(const assets::FileSystem& files) : files_(files) {}

  void Static(Response& w, Request& r) const;  // under "/static/"
  void Index(Response& w, Request& r) const;
  void Favicon(Response& w, Request& r) const;

 private:
  void ServeEmbedded(Response& w, std::string_view name, std::string_view type, std::string_view missing) const;

  const assets::FileSystem& files_;
};

// Content type of a file name extension (with its dot, letter case matters).
std::string_view getContentType(std::string_view ext);

}  // namespace corvane::server
