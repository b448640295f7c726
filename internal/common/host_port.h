// Listening addresses as the options and the configuration write them:
// "HOST:PORT", "[IPv6]:PORT" and ":PORT" (every interface), and the host to
// listen on as a numeric address.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/result.h"

namespace corvane::common {

// A port from 1 to 65535.
inline bool ValidPort(int64_t port) { return port >= 1 && port <= 65535; }

// A host to listen on: a name (letters, digits, '.', '-', '_'), an IPv4
// address or an IPv6 address, bare or in brackets. Empty is every interface.
bool ValidListenHost(std::string_view host);

// Splits one of the three forms; the port must be all digits and in range.
// False for anything else, with nothing changed.
bool ParseListenAddress(std::string_view text, std::string* host, int* port);

// The address in the form ParseListenAddress reads: ":8080", "h:8080",
// "[::1]:8080".
std::string JoinHostPort(std::string_view host, int port);

// The numeric address to bind for `host` ("" for every interface): an
// address as it is, a name resolved to its first address.
Result<std::string> ResolveListenHost(std::string_view host);

}  // namespace corvane::common
