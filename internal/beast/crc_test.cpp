#include "internal/beast/crc.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::beast {
namespace {

std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(Crc, TableFromGenerator) {
  EXPECT_EQ(kCrcTable[0], 0u);
  EXPECT_EQ(kCrcTable[1], 0xFFF409u);  // one bit through eight shifts: the generator itself
  for (uint32_t v : kCrcTable) EXPECT_LE(v, 0xFFFFFFu);
}

TEST(Crc, CleanFramesMatchTheirParity) {
  for (const char* hex : {"8D40621D58C382D690C8AC2863A7", "8D4840D6202CC371C32CE0576098",
                          "8D485020994409940838175B284F", "5F4001594B0FBB"}) {
    const auto frame = Hex(hex);
    EXPECT_EQ(ModeSChecksum(std::span(frame).first(frame.size() - 3)), ParityField(frame)) << hex;
    EXPECT_EQ(ParityResidual(frame), 0u) << hex;
  }
}

TEST(Crc, ResidualOfAddressParityIsTheAddress) {
  // DF4: CRC of the first 4 bytes exclusive-or the last 3.
  EXPECT_EQ(ParityResidual(Hex("20000510F4F4B2")), 0x4249B5u);
}

TEST(Crc, SetParityWritesWhatTheCheckReads) {
  struct {
    const char* hex;
    uint32_t overlay;
  } cases[] = {
      {"8D40621D58C382D690C8AC000000", 0},  // DF17: a clean parity
      {"20000510000000", 0x4249B5},         // DF4: the address overlaid
      {"5D400159000000", 0x55},             // DF11: an interrogator code
  };
  for (auto c : cases) {
    auto frame = Hex(c.hex);
    SetParity(frame, c.overlay);
    EXPECT_EQ(ParityResidual(frame), c.overlay) << c.hex;
  }
  auto known = Hex("8D40621D58C382D690C8AC000000");
  SetParity(known, 0);
  EXPECT_EQ(known, Hex("8D40621D58C382D690C8AC2863A7"));
  // At compile time too.
  static_assert([] {
    std::array<uint8_t, 7> df4{0x20, 0x00, 0x05, 0x10, 0, 0, 0};
    SetParity(df4, 0);
    return ParityResidual(df4) == 0 && ParityField(df4) == ModeSChecksum(std::span(df4).first(4));
  }());
}

}  // namespace
}  // namespace corvane::beast
