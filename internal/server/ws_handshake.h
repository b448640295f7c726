// The server side of the WebSocket opening handshake: the upgrader's settings
// and the checks a request on /ws must pass before its connection is taken
// over. A refused request is answered as a plain HTTP error by the route.
//
//   if (auto refusal = checkHandshake(upgrader, r)) {
//     httpError(w, refusal->text, refusal->status);  // and log refusal->reason
//   }
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/http.h"

namespace corvane::server {

// Handshake settings. The only subprotocol is the lean stream's (the push
// picks it when offered); the only extension is permessage-deflate, and only
// on the lean stream (the full form stays as it always was). The handshake
// has no time-out.
struct Upgrader {
  size_t ReadBufferSize = 1024;
  size_t WriteBufferSize = 1024;
  // permessage-deflate for lean clients that offer it (browsers do). Each
  // message is compressed once for every client, on its own: a lean update
  // is far larger than the 32 KiB window, so keeping the context would gain
  // next to nothing and cost a compression per client (README, "The lean
  // stream").
  bool LeanDeflate = true;
  // Empty: checkSameOrigin.
  std::function<bool(const Request&)> CheckOrigin;
};

struct HandshakeRefusal {
  int status;                      // 405, 400 or 403
  std::string_view text;           // status text for the answer's body
  std::string_view reason;         // for the log line
  bool advertise_version = false;  // answer with the version we speak
};

// Nothing when `r` is an opening handshake that may be accepted.
std::optional<HandshakeRefusal> checkHandshake(const Upgrader& upgrader, const Request& r);

// No Origin header: accepted. One Origin header whose host (and port, as
// written) equals the request's one Host header without regard to ASCII
// letter case: accepted. Anything else is refused.
bool checkSameOrigin(const Request& r);

// The host of an Origin value read as a URL ("http://Example.com:8080/x" gives
// "Example.com:8080"); nothing when the value does not parse as a URL or
// names no host.
std::optional<std::string_view> originHost(std::string_view origin);

// True when a field `name` holds `token` in its comma-separated list
// (tokens compared without regard to ASCII letter case).
bool headerHasToken(const Headers& headers, std::string_view name, std::string_view token);

// True when one of the Sec-WebSocket-Protocol values `offered` lists
// `protocol` (names compared exactly; several may be offered per value).
bool offersSubprotocol(const std::vector<std::string_view>& offered, std::string_view protocol);

// A Sec-WebSocket-Key value: base64 of exactly 16 bytes.
bool isValidChallengeKey(std::string_view key);

}  // namespace corvane::server
