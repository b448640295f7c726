/*
 * Decides whether an HTTP request may become a WebSocket connection. checkHandshake runs its tests
 * in a fixed order and returns the first refusal, or nothing once all have passed. The origin is
 * judged last, by the upgrader's CheckOrigin or, when none is set, by checkSameOrigin, which
 * compares the host that originHost cuts out of Origin with the Host field. No state is kept
 * between calls.
 */
#include "internal/server/ws_handshake.h"

#include <algorithm>

#include "internal/common/strings.h"

namespace corvane::server {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Field names match in any ASCII case, and a repeated field counts once per occurrence, which is
// how callers tell a single field from a doubled one.
size_t CountFields(const Headers& headers, std::string_view name) {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                           [&](const auto& f) { return common::EqualFoldASCII(f.first, name); }));
}

// The value of the only field of that name, or nothing when there is none or
// more than one.
std::optional<std::string_view> OnlyField(const Headers& headers, std::string_view name) {
  if (CountFields(headers, name) != 1) return std::nullopt;
  return headers.Get(name);
}

using common::TrimOWS;

// Bytes a host may hold as written in a URL: letters, digits, "-._~", the
// sub-delimiters and ":" of a port; "[" and "]" only around an IPv6 literal.
// Percent escapes are refused outright: no browser writes them in an Origin.
bool IsHostByte(char c) {
  // The cast matters: where char is signed, a byte from 0x80 up is negative and the comparison
  // would fail. Such bytes pass, so a host in UTF-8 is accepted.
  if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':': return true;
    default: return false;
  }
}

// "" or ":" followed by digits.
bool IsOptionalPort(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() != ':') return false;
  // A lone ":" passes, since all_of is true for an empty range.
  return std::all_of(s.begin() + 1, s.end(), IsDigit);
}

bool IsValidHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" close is 4, the literal is "::1" and ":8080" is left for the port check;
    // "[]" gives an empty literal and is refused.
    const std::string_view literal = host.substr(1, close - 1);
    const bool literal_ok = !literal.empty() && std::all_of(literal.begin(), literal.end(), [](char c) {
      return IsDigit(c) || (common::LowerASCII(c) >= 'a' && common::LowerASCII(c) <= 'f') || c == ':' || c == '.';
    });
    return literal_ok && IsOptionalPort(host.substr(close + 1));
  }
  if (!std::all_of(host.begin(), host.end(), IsHostByte)) return false;
  const size_t colon = host.rfind(':');
  // A colon at position 0 would mean a port without a host.
  return colon == std::string_view::npos || (colon > 0 && IsOptionalPort(host.substr(colon)));
}

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::optional<std::string_view> originHost(std::string_view origin) {
  if (std::any_of(origin.begin(), origin.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  origin = origin.substr(0, origin.find('#'));
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  std::string_view rest = origin;
  // Stops at the first byte that cannot belong to a scheme. Unless that byte is ":", `rest` stays
  // the whole origin, so "null" fails the "//" test below.
  for (size_t i = 0; i < origin.size(); ++i) {
    const char c = origin[i];
    if (IsAlpha(c) || (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      rest = origin.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  // Only an authority ("//host...") names a host; "null", "mailto:x" and
  // paths do not.
  if (rest.substr(0, 2) != "//") return std::nullopt;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  // The last "@" ends the user info, so "a@b@c" names host "c".
  const size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!IsValidHost(host)) return std::nullopt;
  return host;
}

// A request without Origin passes, while a repeated or unparsable one is refused. Ports are
// compared as text: "example.com:443" does not match "example.com".
bool checkSameOrigin(const Request& r) {
  const size_t origins = CountFields(r.headers, "Origin");
  if (origins == 0) return true;
  if (origins > 1) return false;
  const std::optional<std::string_view> host = originHost(r.headers.Get("Origin"));
  const std::optional<std::string_view> request_host = OnlyField(r.headers, "Host");
  return host && request_host && common::EqualFoldASCII(*host, *request_host);
}

// Searches every field of that name, because a list may be spread over repeated fields.
bool headerHasToken(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& [field, value] : headers) {
    if (!common::EqualFoldASCII(field, name)) continue;
    for (std::string_view item : common::Split(value, ',', common::kOWS)) {
      if (common::EqualFoldASCII(item, token)) return true;
    }
  }
  return false;
}

bool offersSubprotocol(const std::vector<std::string_view>& offered, std::string_view protocol) {
  for (std::string_view list : offered) {
    for (std::string_view item : common::Split(list, ',', common::kOWS)) {
      // Exact comparison, unlike headerHasToken: subprotocol names are case-sensitive.
      if (item == protocol) return true;
    }
  }
  return false;
}

bool isValidChallengeKey(std::string_view key) {
  // 16 bytes are 22 base64 digits and two pad characters.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) { return kBase64.find(c) != std::string_view::npos; });
}

std::optional<HandshakeRefusal> checkHandshake(const Upgrader& upgrader, const Request& r) {
  constexpr std::string_view kBadRequest = "Bad Request";
  if (r.method != "GET") return HandshakeRefusal{405, "Method Not Allowed", "websocket: request method is not GET"};
  if (!OnlyField(r.headers, "Host")) {
    return HandshakeRefusal{400, kBadRequest, "websocket: missing or repeated 'Host' header"};
  }
  if (!headerHasToken(r.headers, "Connection", "upgrade")) {
    return HandshakeRefusal{400, kBadRequest, "websocket: 'upgrade' token not found in 'Connection' header"};
  }
  if (!headerHasToken(r.headers, "Upgrade", "websocket")) {
    return HandshakeRefusal{400, kBadRequest, "websocket: 'websocket' token not found in 'Upgrade' header"};
  }
  const std::optional<std::string_view> version = OnlyField(r.headers, "Sec-WebSocket-Version");
  // A missing, repeated or different version ends here, the only refusal that sets
  // advertise_version.
  if (!version || TrimOWS(*version) != "13") {
    return HandshakeRefusal{400, kBadRequest,
                            "websocket: unsupported version: 13 not found in 'Sec-WebSocket-Version' header",
                            /*advertise_version=*/true};
  }
  const std::optional<std::string_view> key = OnlyField(r.headers, "Sec-WebSocket-Key");
  if (!key || !isValidChallengeKey(TrimOWS(*key))) {
    return HandshakeRefusal{400, kBadRequest,
                            "websocket: 'Sec-WebSocket-Key' header must be the base64 form of 16 bytes"};
  }
  // A CheckOrigin that is set replaces the same-origin rule rather than adding to it, and runs
  // only for requests that passed everything above.
  const bool origin_ok = upgrader.CheckOrigin ? upgrader.CheckOrigin(r) : checkSameOrigin(r);
  if (!origin_ok) return HandshakeRefusal{403, "Forbidden", "websocket: request origin not allowed"};
  return std::nullopt;
}

}  // namespace corvane::server
