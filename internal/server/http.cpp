/*
 * Keeps header fields in a flat list searched without regard to ASCII case, and converts request
 * targets and paths between their encoded and decoded forms. parseTarget splits a target first and
 * then decodes the path through unescapePath; it leaves dot elements in place, which cleanPath
 * resolves as a separate step. Get and Var return views into the stored strings, so a result holds
 * only while the entry behind it is unchanged.
 */
#include "internal/server/http.h"

#include <algorithm>

#include "internal/common/strings.h"

namespace corvane::server {
namespace {}  // namespace

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return common::EqualFoldASCII(f.first, name); });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (common::EqualFoldASCII(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return common::EqualFoldASCII(f.first, name); });
}

std::string_view Request::Var(std::string_view name) const {
  auto it = vars.find(name);
  return it == vars.end() ? std::string_view() : std::string_view(it->second);
}

void httpError(Response& w, std::string_view text, int status) {
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.headers.Set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body.assign(text);
  w.body.push_back('\n');
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(i, slash - i);
    if (elem == "..") {
      // At the root there is nothing to drop and ".." is ignored: "/../a" gives "/a", while
      // "/a/b/../c" gives "/a/c".
      if (!elems.empty()) elems.pop_back();
    } else if (!elem.empty() && elem != ".") {
      elems.push_back(elem);
    }
    i = slash + 1;
  }
  std::string out;
  for (std::string_view e : elems) {
    out.push_back('/');
    out.append(e);
  }
  if (out.empty()) return "/";
  if (!path.empty() && path.back() == '/') out.push_back('/');
  return out;
}

bool unescapePath(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // A digit past the end counts as -1, so "/a%4" fails; out then holds the "/a" decoded so far.
    int hi = i + 1 < in.size() ? common::HexDigitValue(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? common::HexDigitValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    // Each escape is decoded once: "%2F" gives 2 << 4 | 15 = 47, a slash, and "%2541" gives "%41".
    out->push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return true;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that byte 0xC3 shifts to index 12 and not to a negative one.
  for (unsigned char c : path) {
    // "?" and "%" are not kept: a decoded "?" goes out as "%3F" and cannot start a query.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

bool parseTarget(std::string_view target, Request* req) {
  req->target.assign(target);
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // Absolute form: scheme "://" authority, then the path.
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    rest.remove_prefix(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  // Split before decoding, so that "/a%3Fb" stays one path, "/a?b", with no query.
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  req->has_query = q != std::string_view::npos;
  req->raw_query.assign(req->has_query ? rest.substr(q + 1) : std::string_view());
  if (raw_path.empty()) raw_path = "/";
  return unescapePath(raw_path, &req->path);
}

}  // namespace corvane::server
