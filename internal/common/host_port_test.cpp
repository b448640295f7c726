/*
 * Tests the listening-address functions, mostly with tables of accepted and refused texts. Parsing
 * must also leave its outputs alone on failure, and joining must give the same text for bare and
 * bracketed IPv6 hosts. The resolver test uses numeric hosts, the empty host and one name that
 * must fail.
 */
#include "internal/common/host_port.h"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

TEST(ParseListenAddressTest, Forms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {":8080", true, "", 8080},
      {"127.0.0.1:9000", true, "127.0.0.1", 9000},
      {"localhost:1", true, "localhost", 1},
      {"my-host.example_1:65535", true, "my-host.example_1", 65535},
      {"[::1]:9000", true, "::1", 9000},
      {"[::]:80", true, "::", 80},
      {"[2001:db8::1]:30005", true, "2001:db8::1", 30005},
      {"", false, "", 0},
      {":", false, "", 0},
      {"abc", false, "", 0},
      {"9000", false, "", 0},
      {":abc", false, "", 0},
      {":0", false, "", 0},
      {":65536", false, "", 0},
      {":-5", false, "", 0},
      {":+90", false, "", 0},
      {": 90", false, "", 0},
      {":90x", false, "", 0},
      {":0000080", false, "", 0},
      {"h:", false, "", 0},
      {"::1:9000", false, "", 0},
      {"[::1]:p", false, "", 0},
      {"[::1]", false, "", 0},
      {"[::1]9000", false, "", 0},
      {"[not-v6]:9000", false, "", 0},
      {"[127.0.0.1]:9000", false, "", 0},
      {"a b:9000", false, "", 0},
      {"h/x:9000", false, "", 0},
  };
  for (const Case& c : cases) {
    // Starting values that differ from the expected results, so a refused text that still wrote an
    // output would show up.
    std::string host = "unchanged";
    int port = -1;
    EXPECT_EQ(ParseListenAddress(c.text, &host, &port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    } else {
      EXPECT_EQ(host, "unchanged") << c.text;
      EXPECT_EQ(port, -1) << c.text;
    }
  }
}

TEST(ValidListenHostTest, Forms) {
  for (const char* ok : {"", "localhost", "127.0.0.1", "::1", "[::1]", "2001:db8::1", "a-b.c_d"}) {
    EXPECT_TRUE(ValidListenHost(ok)) << ok;
  }
  // Each text breaks a different rule: a space, a missing bracket, a name in brackets, a port, a
  // slash and a malformed IPv6 address.
  for (const char* bad : {"a b", "[::1", "[localhost]", "h:80", "x/y", ":::"})
    EXPECT_FALSE(ValidListenHost(bad)) << bad;
}

TEST(JoinHostPortTest, Forms) {
  EXPECT_EQ(JoinHostPort("", 8080), ":8080");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 1), "127.0.0.1:1");
  EXPECT_EQ(JoinHostPort("::1", 9000), "[::1]:9000");
  // Brackets already present must not be doubled.
  EXPECT_EQ(JoinHostPort("[::1]", 9000), "[::1]:9000");
}

TEST(ResolveListenHostTest, NumericAndEvery) {
  EXPECT_EQ(*ResolveListenHost(""), "");
  EXPECT_EQ(*ResolveListenHost("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(*ResolveListenHost("::1"), "::1");
  EXPECT_EQ(*ResolveListenHost("[::1]"), "::1");
  // The .invalid top-level domain is reserved and never resolves, so this lookup fails with or
  // without a network.
  EXPECT_FALSE(ResolveListenHost("no-such-host.invalid"));
}

}  // namespace
}  // namespace corvane::common
