/*
 * Validates, splits, joins and resolves listening addresses. IsIPv6 leaves the decision to
 * inet_pton, while IsName looks at characters and length alone, which lets IPv4 addresses through
 * as well. ParseListenAddress works on the text without any lookup; ResolveListenHost asks the
 * system resolver, so it can block and fail.
 */
#include "internal/common/host_port.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <string>

namespace corvane::common {
namespace {

std::string_view Unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool IsIPv6(std::string_view text) {
  in6_addr a;
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}

bool IsName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool ValidListenHost(std::string_view host) {
  if (host.empty()) return true;
  // An opening bracket commits the host to IPv6, so "[localhost]" fails although "localhost"
  // passes.
  if (host.front() == '[') return host.back() == ']' && IsIPv6(Unbracket(host));
  return IsName(host) || IsIPv6(host);
}

bool ParseListenAddress(std::string_view text, std::string* host, int* port) {
  std::string_view h, p;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The length is tested before text[close + 1] is read, so "[::1]" fails without reading past
    // the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    h = text.substr(1, close - 1);
    if (!IsIPv6(h)) return false;
    p = text.substr(close + 2);
  } else {
    const size_t colon = text.find(':');
    // With a second colon the port could not be told from a bare IPv6 address, so "::1:9000" is
    // refused.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return false;
    h = text.substr(0, colon);
    if (!h.empty() && !IsName(h)) return false;
    p = text.substr(colon + 1);
  }
  // Five digits give at most 99999, which fits an int. Leading zeros count: ":00080" is port 80,
  // ":0000080" fails.
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  // from_chars would accept a minus sign and stop quietly at the 'x' of "90x", so all characters
  // are checked first.
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  std::from_chars(p.data(), p.data() + p.size(), v);
  if (!ValidPort(v)) return false;
  *host = std::string(h);
  *port = v;
  return true;
}

std::string JoinHostPort(std::string_view host, int port) {
  host = Unbracket(host);
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  if (v6) out.push_back('[');
  out.append(host);
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

Result<std::string> ResolveListenHost(std::string_view host) {
  host = Unbracket(host);
  if (host.empty()) return std::string();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string name(host);
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0) {
    return Error::New("lookup " + name + ": " + ::gai_strerror(rc));
  }
  char text[INET6_ADDRSTRLEN] = {};
  // Only the first result is used. The address lies in a different structure for each family, so
  // the family picks the cast.
  const void* addr = res->ai_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr);
  ::inet_ntop(res->ai_family, addr, text, sizeof text);
  ::freeaddrinfo(res);
  return std::string(text);
}

}  // namespace corvane::common
