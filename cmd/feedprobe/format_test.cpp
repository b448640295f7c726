/*
 * Compares the type names and both hex forms with literal strings. Each payload in the table goes
 * through both forms, so a row shows how they differ.
 */
#include "cmd/feedprobe/format.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::feedprobe {
namespace {

TEST(FormatTest, MessageTypes) {
  EXPECT_EQ(formatMessageType('1'), "Mode A/C");
  EXPECT_EQ(formatMessageType('2'), "Mode S");
  EXPECT_EQ(formatMessageType('3'), "Mode S Long");
  EXPECT_EQ(formatMessageType('4'), "Status");
  EXPECT_EQ(formatMessageType(0x0a), "Type 0A");
}

TEST(FormatTest, DataPreviewAndHex) {
  // The rows of four and five bytes sit on either side of the preview's limit: only the fifth byte
  // brings the dots.
  struct Case {
    std::vector<uint8_t> data;
    std::string preview, hex;
  } cases[] = {
      {{}, "", ""},
      {{0x0a}, "0A", "0A"},
      {{0x12, 0x34}, "1234", "12 34"},
      {{0x8d, 0x48, 0x40, 0xd6}, "8D4840D6", "8D 48 40 D6"},
      {{0x8d, 0x48, 0x40, 0xd6, 0x20}, "8D4840D6...", "8D 48 40 D6 20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDataPreview(c.data), c.preview);
    EXPECT_EQ(formatHexData(c.data), c.hex);
  }
}

}  // namespace
}  // namespace corvane::feedprobe
