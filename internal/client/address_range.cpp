/*
 * Decides whether a peer's address lies in one of a list of networks. Addresses and networks share
 * one 16-byte form, so a single prefix comparison serves IPv4 and IPv6. Parse reads its address
 * through ParsePeerAddress, then stores the network with its host bits cleared and its length
 * counted over 128 bits; Contains relies on both.
 */
#include "internal/client/address_range.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace corvane::client {
namespace {

using common::Error;

// Where the IPv4 address sits inside its IPv4-mapped form.
constexpr int kMappedPrefixBits = 96;

}  // namespace

std::optional<PeerAddress> ParsePeerAddress(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view doesn't promise.
  const std::string s(text);
  PeerAddress a;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.bytes[10] = 0xff;
    a.bytes[11] = 0xff;
    std::memcpy(a.bytes.data() + 12, &v4, 4);
    a.text = s;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(a.bytes.data(), &v6, 16);
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, a.bytes.data() + 12, buf, sizeof buf);
    a.text = buf;
  } else {
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    a.text = buf;
  }
  return a;
}

common::Result<AddressRange> AddressRange::Parse(std::string_view cidr) {
  auto bad = [&] {
    return Error::New("invalid network \"" + std::string(cidr) + "\" (want CIDR, such as 10.0.0.0/8)");
  };
  const size_t slash = cidr.find('/');
  std::optional<PeerAddress> addr = ParsePeerAddress(cidr.substr(0, slash));
  if (!addr) return bad();
  const bool v4 = addr->text.find(':') == std::string::npos;
  int bits = v4 ? 32 : 128;
  if (slash != std::string_view::npos) {
    const std::string_view n = cidr.substr(slash + 1);
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), bits);
    // from_chars stops at the first character that is no digit, so "8x" is caught by the end
    // check; "-1" parses and is caught by the range check.
    if (n.empty() || ec != std::errc() || end != n.data() + n.size() || bits < 0 || bits > (v4 ? 32 : 128)) {
      return bad();
    }
  }
  AddressRange r;
  r.bits_ = v4 ? bits + kMappedPrefixBits : bits;
  // Host bits are cleared, so "192.168.1.9/16" means 192.168.0.0/16.
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(r.bits_ - 8 * i, 0, 8);
    r.net_[i] = static_cast<uint8_t>(addr->bytes[i] & static_cast<uint8_t>(0xff00 >> keep));
  }
  r.text_ = std::string(cidr);
  return r;
}

bool AddressRange::Contains(const PeerAddress& a) const {
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(bits_ - 8 * i, 0, 8);
    // The prefix ended before this byte and everything in it matched; "::/0" gets here at the
    // first byte.
    if (keep == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xff00 >> keep);
    if ((a.bytes[i] & mask) != net_[i]) return false;
  }
  return true;
}

const std::vector<std::string>& DefaultFeederAllow() {
  static const std::vector<std::string> ranges = {"127.0.0.0/8",    "10.0.0.0/8", "172.16.0.0/12",
                                                  "192.168.0.0/16", "::1/128",    "fc00::/7"};
  return ranges;
}

common::Result<std::vector<AddressRange>> ParseAddressRanges(const std::vector<std::string>& cidrs) {
  std::vector<AddressRange> out;
  for (const std::string& c : cidrs) {
    auto r = AddressRange::Parse(c);
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

bool AnyContains(const std::vector<AddressRange>& ranges, const PeerAddress& a) {
  for (const AddressRange& r : ranges) {
    if (r.Contains(a)) return true;
  }
  return false;
}

}  // namespace corvane::client
