// The web client's files, compiled into the program: a read-only in-memory
// tree whose paths all begin with "static/" ("static/css/style.css").
//
//   auto page = assets::Static.ReadFile("static/index.html");
//   if (page.ok()) Send(*page);
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "internal/common/result.h"

namespace corvane::assets {

// One embedded file.
struct File {
  std::string_view name;  // slash-separated, relative: "static/js/app.js"
  const unsigned char* data;
  size_t size;
};

// A read-only tree over a table of files sorted by name. Directories exist
// implicitly, as the parents of files.
class FileSystem {
 public:
  constexpr FileSystem(const File* files, size_t count) : files_(files), count_(count) {}

  // The whole content of the file `name`. Fails for a name that is not a
  // valid relative path ("static/", "/static/x", "static/../x"), for a
  // directory and for a missing file.
  common::Result<std::string_view> ReadFile(std::string_view name) const;
  bool IsDir(std::string_view name) const;
  // Every file's name, in ascending order.
  std::vector<std::string_view> Files() const;

  // Io/fs-style path validity: unrooted, slash-separated, no empty, "." or
  // ".." elements; "." alone names the root.
  static bool ValidPath(std::string_view name);

 private:
  const File* Find(std::string_view name) const;

  const File* files_;
  size_t count_;
};

// The contents of assets/static at build time.
extern const FileSystem Static;

}  // namespace corvane::assets
