// The WebSocket opening handshake checks of /ws on arbitrary requests as
// Beast's HTTP parser hands them on: an accepted request must be a GET with
// the upgrade headers, version 13, a key of 16 bytes in base64 and a
// same-origin (or absent) Origin; a refusal is 405, 400 or 403.
//
// Input: raw request bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/server/http.h"
#include "internal/server/ws_handshake.h"

namespace {

namespace http = boost::beast::http;
using corvane::server::Request;

// Prints the request with its headers, then aborts, which is how the fuzzer learns that an input
// broke a rule.
[[noreturn]] void Fail(const char* what, const Request& r) {
  std::fprintf(stderr, "ws_handshake_fuzz: %s (method '%s' target '%s')\n", what, r.method.c_str(), r.target.c_str());
  for (const auto& [name, value] : r.headers) std::fprintf(stderr, "  %s: %s\n", name.c_str(), value.c_str());
  std::abort();
}

bool Base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// 16 bytes in padded base64: 22 characters and "==".
bool LooksLikeKey(std::string_view k) {
  // The length test comes first because substr(22) throws on anything shorter than 22 characters.
  // The 22 base64 digits carry 132 bits: the 128 of the key and 4 spare.
  if (k.size() != 24 || k.substr(22) != "==") return false;
  for (char c : k.substr(0, 22)) {
    if (!Base64Char(c)) return false;
  }
  return true;
}

// ...with the unused low bits of the last character zero, as an encoder writes it.
bool CanonicalKey(std::string_view k) {
  // The 22nd character holds 2 key bits above 4 spare ones; with the spare bits zero its value is
  // 0, 16, 32 or 48, written A, Q, g or w. LooksLikeKey runs first so that k[21] exists.
  return LooksLikeKey(k) && std::string_view("AQgw").find(k[21]) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  boost::beast::error_code ec;
  // ec goes unread: input that breaks off or fails in the body still has a complete header, which
  // is all the checks below need.
  parser.put(boost::asio::buffer(data, size), ec);
  if (!parser.is_header_done()) return 0;
  auto& req = parser.get();
  Request r;
  r.method = std::string(req.method_string());
  if (!corvane::server::parseTarget(req.target(), &r)) return 0;
  for (const auto& field : req) r.headers.Add(field.name_string(), field.value());

  const std::string key(r.headers.Get("Sec-WebSocket-Key"));
  const bool valid_key = corvane::server::isValidChallengeKey(key);
  // A key ending in B== has a spare bit set: it passes LooksLikeKey but not CanonicalKey, so
  // either answer of isValidChallengeKey is accepted for it.
  if (valid_key && !LooksLikeKey(key)) Fail("a key that is not 16 bytes of base64 accepted", r);
  if (CanonicalKey(key) && !valid_key) Fail("a well-formed key refused", r);

  const std::string origin(r.headers.Get("Origin"));
  if (auto host = corvane::server::originHost(origin)) {
    if (origin.find(*host) == std::string::npos) Fail("an origin host that is not part of the origin", r);
    if (host->find('/') != std::string_view::npos) Fail("an origin host with a slash", r);
  }
  const bool same_origin = corvane::server::checkSameOrigin(r);
  if (!r.headers.Has("Origin") && !same_origin) Fail("a request without Origin refused", r);

  corvane::server::Upgrader upgrader;
  const auto refusal = corvane::server::checkHandshake(upgrader, r);
  // No refusal means the request was accepted, so each condition is tested again on its own; the
  // return keeps an empty refusal from being dereferenced below.
  if (!refusal) {
    if (r.method != "GET") Fail("a handshake that is not a GET accepted", r);
    if (!corvane::server::headerHasToken(r.headers, "Connection", "upgrade") ||
        !corvane::server::headerHasToken(r.headers, "Upgrade", "websocket")) {
      Fail("a handshake without the upgrade headers accepted", r);
    }
    if (r.headers.Get("Sec-WebSocket-Version") != "13") Fail("a handshake of another version accepted", r);
    if (!valid_key) Fail("a handshake with a bad key accepted", r);
    if (!same_origin) Fail("a cross-origin handshake accepted", r);
    return 0;
  }
  if (refusal->status != 405 && refusal->status != 400 && refusal->status != 403) Fail("an unexpected refusal", r);
  // The method outranks the other faults: a POST that also has a bad key must still get 405.
  if (r.method != "GET" && refusal->status != 405) Fail("a non-GET handshake not refused with 405", r);
  // This holds one way only: a cross-origin request may also get 400, say for a missing key.
  if (refusal->status == 403 && same_origin) Fail("403 for a same-origin handshake", r);
  if (refusal->text.empty() || refusal->reason.empty()) Fail("a refusal without its text", r);
  return 0;
}
