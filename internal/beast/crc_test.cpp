#include "internal/beast/crc.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "internal/beast/parser.h"
#include "internal/beast/stream.h"

namespace corvane::beast {
namespace {

std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The CRC by long division, one bit at a time: no table at all.
uint32_t BitwiseChecksum(std::span<const uint8_t> bytes) {
  uint32_t c = 0;
  for (uint8_t b : bytes) {
    for (int i = 7; i >= 0; --i) {
      const bool top = ((c >> 23) & 1) != ((b >> i) & 1);
      c = (c << 1) & 0xFFFFFF;
      if (top) c ^= kCrcGenerator & 0xFFFFFF;
    }
  }
  return c;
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

TEST(Crc, DistanceTablesGiveTheBitwiseCrc) {
  static_assert(kCrcByDistance[0][1] == 0xFFF409u);
  std::mt19937 rng(19);
  std::uniform_int_distribution<int> byte(0, 255);
  // Every length the tables serve and some past them, where the bytewise loop takes over.
  for (size_t len = 0; len <= 2 * kCrcTableSpan; ++len) {
    for (int round = 0; round < 500; ++round) {
      std::vector<uint8_t> bytes(len);
      for (auto& b : bytes) b = static_cast<uint8_t>(byte(rng));
      ASSERT_EQ(ModeSChecksum(bytes), BitwiseChecksum(bytes)) << "length " << len << " round " << round;
    }
  }
  // One set bit at each place of a long reply: each table entry's own share.
  for (size_t at = 0; at < kCrcTableSpan; ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<uint8_t> bytes(kCrcTableSpan, 0);
      bytes[at] = static_cast<uint8_t>(1 << bit);
      ASSERT_EQ(ModeSChecksum(bytes), BitwiseChecksum(bytes)) << "byte " << at << " bit " << bit;
    }
  }
}

TEST(Crc, RealFramesGiveTheBitwiseResidual) {
  const std::filesystem::path dir = CORVANE_REAL_DATA;
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no real data at " << dir;
  size_t frames = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".beast") continue;
    auto file = FileStream::Open(entry.path().string());
    ASSERT_TRUE(file) << file.error().message();
    Parser parser(**file, "test", ReaderMode::kDump);
    for (auto msg = parser.ReadMessage(); msg; msg = parser.ReadMessage()) {
      const std::span<const uint8_t> p = msg->Data;
      if (p.size() < 7) continue;  // Mode A/C
      ASSERT_EQ(ParityResidual(p), BitwiseChecksum(p.first(p.size() - 3)) ^ ParityField(p))
          << entry.path() << " frame " << frames;
      ++frames;
    }
  }
  EXPECT_GT(frames, 1000u);
}

}  // namespace
}  // namespace corvane::beast
