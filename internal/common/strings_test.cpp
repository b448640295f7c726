/*
 * Checks the text helpers against tables of inputs and expected results. Where a reference exists
 * the tests use it: snprintf for the hex form of an address, and a digit calculation for each of
 * the 256 char values.
 */
#include "internal/common/strings.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

TEST(StringsTest, EqualFoldASCII) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"UPGRADE", "upgrade", true},
      {"tile_url", "TILE_URL", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"@", "`", false},  // beside 'A' and 'a': not letters
      {"[", "{", false},
      {"\xC4", "\xE4", false},  // Latin-1 letters are not ASCII
  };
  for (const Case& c : cases) {
    // Both orders are tried, since folding only one side could pass in one of them.
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(StringsTest, Split) {
  using Pieces = std::vector<std::string_view>;
  struct Case {
    std::string_view s;
    char sep;
    std::string_view trim;
    Pieces want;
  } cases[] = {
      {"", ',', "", {""}},
      {"a", ',', "", {"a"}},
      {"a,b,c", ',', "", {"a", "b", "c"}},
      {"a,,b,", ',', "", {"a", "", "b", ""}},
      {" a , b ", ',', "", {" a ", " b "}},
      {" a , b ", ',', " ", {"a", "b"}},
      {"x; \ty=1\t", ';', " \t", {"x", "y=1"}},
      {"\t a", ',', " ", {"\t a"}},
      {"id:name:host:30005", ':', "", {"id", "name", "host", "30005"}},
  };
  // With a lone blank to trim, "\t a" stays whole: the tab in front stops the trim before it
  // reaches the blank.
  for (const Case& c : cases) EXPECT_EQ(Split(c.s, c.sep, c.trim), c.want) << c.s;
}

TEST(StringsTest, Trim) {
  EXPECT_EQ(Trim("  a b  ", " "), "a b");
  EXPECT_EQ(Trim("   ", " "), "");
  EXPECT_EQ(Trim("\ta\t", " "), "\ta\t");
  EXPECT_EQ(Trim("\ta ", " \t"), "a");
}

TEST(StringsTest, HexDigitValue) {
  // An int counts here because an 8-bit type could not reach 256. Where char is signed, the upper
  // half becomes negative and must still give -1.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    int want = -1;
    if (ch >= '0' && ch <= '9') want = ch - '0';
    if (ch >= 'a' && ch <= 'f') want = ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') want = ch - 'A' + 10;
    EXPECT_EQ(HexDigitValue(ch), want) << c;
  }
}

TEST(StringsTest, FormatICAOAsPrintfDoes) {
  // Values wider than 24 bits belong here too: 0x1000000 takes seven digits and 0xFFFFFFFF eight.
  for (uint32_t icao : {0u, 1u, 0xABCDu, 0x4CA2D6u, 0xFFFFFFu, 0x1000000u, 0x1234567u, 0xFFFFFFFFu}) {
    char want[16];
    std::snprintf(want, sizeof want, "%06X", icao);
    EXPECT_EQ(FormatICAO(icao), want);
    std::snprintf(want, sizeof want, "%06x", icao);
    EXPECT_EQ(FormatICAO(icao, HexCase::kLower), want);
    char buf[12];
    // want holds the lower-case text by now; its length is the same.
    EXPECT_EQ(FormatICAOInto(buf, icao), std::string(want).size());
  }
  EXPECT_EQ(FormatICAO(0xABCD), "00ABCD");
  EXPECT_EQ(FormatICAO(0x4ca2d6, HexCase::kLower), "4ca2d6");
}

TEST(StringsTest, ParseICAO) {
  struct Case {
    std::string_view text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"0", 0u},
      {"FFFFFF", 0xFFFFFFu},
      {"00000000FFFFFF", 0xFFFFFFu},
      {"0x4840D6", 0x4840D6u},
      {"0X4840d6", 0x4840D6u},
      {"aBcDeF", 0xABCDEFu},
      {"1000000", std::nullopt},
      {"FFFFFFFF", std::nullopt},
      {"100000000", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"g", std::nullopt},
      {"12 34", std::nullopt},
      {"-1", std::nullopt},
  };
  // The value counts, not the length: "00000000FFFFFF" passes with fourteen digits, "1000000"
  // fails with seven.
  for (const Case& c : cases) EXPECT_EQ(ParseICAO(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace corvane::common
