// AddressRange: one network in CIDR form ("192.168.0.0/16", "::1/128"), and
// the test whether a peer's address lies in it. An IPv4 peer seen through an
// IPv6 socket (::ffff:a.b.c.d) counts as its IPv4 address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/result.h"

namespace corvane::client {

// A peer address as 16 bytes; IPv4 as its IPv4-mapped IPv6 form.
struct PeerAddress {
  std::array<uint8_t, 16> bytes{};
  // The address as text: "203.0.113.7" or "2001:db8::1".
  std::string text;
};

// "203.0.113.7" or "2001:db8::1"; nothing when it is not a numeric address.
std::optional<PeerAddress> ParsePeerAddress(std::string_view text);

class AddressRange {
 public:
  // "10.0.0.0/8", "fd00::/8"; an address without "/n" is that one address.
  static common::Result<AddressRange> Parse(std::string_view cidr);
  bool Contains(const PeerAddress& a) const;
  const std::string& text() const { return text_; }

 private:
  std::array<uint8_t, 16> net_{};
  int bits_ = 0;  // of the 128
  std::string text_;
};

// Loopback and the private ranges: what may feed unless configured otherwise.
const std::vector<std::string>& DefaultFeederAllow();

// Parses every entry; the first bad one is the error.
common::Result<std::vector<AddressRange>> ParseAddressRanges(const std::vector<std::string>& cidrs);

bool AnyContains(const std::vector<AddressRange>& ranges, const PeerAddress& a);

}  // namespace corvane::client
