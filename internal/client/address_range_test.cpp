/*
 * Checks range parsing and membership through numeric texts alone, with no sockets. One table
 * pairs ranges with addresses on either side of their edges, another test feeds Parse malformed
 * input, and the last runs the default list through ParseAddressRanges and AnyContains as a whole.
 */
#include "internal/client/address_range.h"

#include <gtest/gtest.h>

namespace corvane::client {
namespace {

TEST(AddressRangeTest, Contains) {
  struct Case {
    const char* range;
    const char* address;
    bool in;
  };
  const Case cases[] = {
      {"127.0.0.0/8", "127.0.0.1", true},
      {"127.0.0.0/8", "127.255.3.4", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"192.168.0.0/16", "192.168.44.2", true},
      {"192.168.0.0/16", "192.169.0.1", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"192.168.1.9/16", "192.168.200.1", true},  // host bits cleared
      {"203.0.113.7", "203.0.113.7", true},       // one address
      {"203.0.113.7", "203.0.113.8", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "2001:db8::1", false},        // IPv4 ranges hold IPv4 addresses only
      {"127.0.0.0/8", "::ffff:127.0.0.9", true},  // IPv4 seen through IPv6
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
      {"fc00::/7", "fd12:3456::1", true},
      {"fc00::/7", "fe80::1", false},
      {"::/0", "2001:db8::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " " + c.address);
    auto r = AddressRange::Parse(c.range);
    ASSERT_TRUE(r) << r.error().message();
    auto a = ParsePeerAddress(c.address);
    ASSERT_TRUE(a);
    EXPECT_EQ(r->Contains(*a), c.in);
  }
}

TEST(AddressRangeTest, RefusesMalformedRanges) {
  for (const char* bad :
       {"", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0/8", "example.org/8", "10.0.0.0/8x", "10.0.0.0/-1"}) {
    EXPECT_FALSE(AddressRange::Parse(bad)) << bad;
  }
  // One bad entry fails the whole list, and the error quotes that entry.
  auto list = ParseAddressRanges({"10.0.0.0/8", "nonsense"});
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message().find("nonsense"), std::string::npos);
}

TEST(AddressRangeTest, DefaultsAreLoopbackAndPrivate) {
  auto ranges = ParseAddressRanges(DefaultFeederAllow());
  ASSERT_TRUE(ranges);
  for (const char* in : {"127.0.0.1", "10.1.2.3", "172.20.0.1", "192.168.1.1", "::1", "fd00::5"}) {
    EXPECT_TRUE(AnyContains(*ranges, *ParsePeerAddress(in))) << in;
  }
  for (const char* out : {"203.0.113.7", "8.8.8.8", "2001:db8::1", "100.64.0.1"}) {
    EXPECT_FALSE(AnyContains(*ranges, *ParsePeerAddress(out))) << out;
  }
  // The mapped form is reported as plain IPv4 text, and a host name is refused, not looked up.
  EXPECT_EQ(ParsePeerAddress("::ffff:10.0.0.1")->text, "10.0.0.1");
  EXPECT_FALSE(ParsePeerAddress("localhost"));
}

}  // namespace
}  // namespace corvane::client
