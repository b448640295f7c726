// Request target handling of the web server: parseTarget, cleanPath and the
// percent escaping, against a lexical path cleaner written from the rules
// (one slash between elements, no "." or ".." elements, rooted, a trailing
// slash kept) and round trips through a Location header.
//
// Input: a request target as sent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/server/http.h"

namespace {

using corvane::server::cleanPath;
using corvane::server::escapePath;
using corvane::server::parseTarget;
using corvane::server::Request;
using corvane::server::unescapePath;

[[noreturn]] void Fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "path_fuzz: %s (input '%.*s')\n", what, static_cast<int>(in.size()), in.data());
  std::abort();
}

// Lexical cleaning, element by element from the left, on a rooted path.
std::string ReferenceClean(std::string_view p) {
  std::string out = "/";
  size_t r = 0;
  while (r < p.size()) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == p.size() || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == p.size() || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > 1) {
        out.pop_back();
        while (out.size() > 1 && out.back() != '/') out.pop_back();
        if (out.size() > 1) out.pop_back();  // the slash before the dropped element
      }
    } else {
      if (out.size() > 1) out.push_back('/');
      while (r < p.size() && p[r] != '/') out.push_back(p[r++]);
    }
  }
  if (!p.empty() && p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

bool IsClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  std::string_view rest = p.substr(1);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return false;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Escaping round-trips any bytes, and escaped text needs no more escaping.
  const std::string escaped = escapePath(in);
  std::string back;
  if (!unescapePath(escaped, &back) || back != in) Fail("escapePath does not round-trip", in);
  for (char c : escaped) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '?' || c == '#') {
      Fail("escapePath left a byte that needs escaping", in);
    }
  }

  // Cleaning any path.
  const std::string rooted = in.starts_with('/') ? std::string(in) : "/" + std::string(in);
  const std::string clean = cleanPath(rooted);
  if (clean != ReferenceClean(rooted)) Fail("cleanPath differs from the reference", in);
  if (!IsClean(clean)) Fail("cleanPath gave a path that is not clean", in);
  if (cleanPath(clean) != clean) Fail("cleanPath is not idempotent", in);
  if (IsClean(rooted) && clean != rooted) Fail("cleanPath changed a clean path", in);

  // A target as sent; what parses must come back the same through the
  // Location header that a redirect would send.
  Request r;
  if (!parseTarget(in, &r)) return 0;
  if (r.target != in) Fail("the target is not kept as sent", in);
  if (r.path.empty() || r.path[0] != '/') Fail("a parsed path that is not rooted", in);
  std::string location = escapePath(cleanPath(r.path));
  if (r.has_query) location += "?" + r.raw_query;
  Request again;
  if (!parseTarget(location, &again)) Fail("a Location that does not parse", in);
  if (again.path != cleanPath(r.path)) Fail("a Location that names another path", in);
  if (again.has_query != r.has_query || again.raw_query != r.raw_query) Fail("a Location that changes the query", in);
  return 0;
}
