/*
 * Looks names up in a table of files by binary search, so the table must be sorted by name.
 * ReadFile checks the form of the name first, then looks for a file, and only then asks whether it
 * is a directory, which decides the error text. Directories have no entries of their own: IsDir
 * infers them from the names below them.
 */
#include "assets/static.h"

#include <algorithm>
#include <string>

namespace corvane::assets {
namespace {

common::Error PathError(std::string_view name, std::string_view what) {
  return common::Error::New("open " + std::string(name) + ": " + std::string(what));
}

}  // namespace

bool FileSystem::ValidPath(std::string_view name) {
  if (name == ".") return true;
  while (true) {
    size_t slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    // "static/" fails here on its second pass, with nothing left after the slash; "" fails on the
    // first.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

const File* FileSystem::Find(std::string_view name) const {
  const File* end = files_ + count_;
  const File* it = std::lower_bound(files_, end, name, [](const File& f, std::string_view n) { return f.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

common::Result<std::string_view> FileSystem::ReadFile(std::string_view name) const {
  if (!ValidPath(name)) return PathError(name, "invalid argument");
  if (const File* f = Find(name)) {
    // A view of the table's own bytes, without a copy.
    return std::string_view(reinterpret_cast<const char*>(f->data), f->size);
  }
  if (IsDir(name)) return PathError(name, "is a directory");
  return PathError(name, "file does not exist");
}

bool FileSystem::IsDir(std::string_view name) const {
  if (!ValidPath(name)) return false;
  if (name == ".") return count_ > 0;
  // Some file lies under "name/": the first name not below it in sort order.
  std::string prefix = std::string(name) + "/";
  const File* end = files_ + count_;
  const File* it = std::lower_bound(files_, end, std::string_view(prefix),
                                    [](const File& f, std::string_view n) { return f.name < n; });
  // For "static/c" the key "static/c/" lands on a name such as "static/css/style.css", which does
  // not start with it.
  return it != end && it->name.starts_with(prefix);
}

std::vector<std::string_view> FileSystem::Files() const {
  std::vector<std::string_view> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.push_back(files_[i].name);
  return out;
}

}  // namespace corvane::assets
