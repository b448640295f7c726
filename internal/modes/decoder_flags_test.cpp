// OnGround, Alert and SPI come only from the records that carry them: the
// flight status of DF4/5/20/21, the capability of DF11/17 where it says
// ground or airborne, and surface and airborne positions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/modes/decoder.h"
#include "internal/modes/test_frames.h"

namespace corvane::modes {
namespace {

using testing::AllCall;
using testing::Bytes;
using testing::Squitter;
using testing::Surveillance;

constexpr uint32_t kICAO = 0x4840D6;

struct Flags {
  bool groundKnown = false, onGround = false;
  bool statusKnown = false, alert = false, spi = false;
};

struct FlagCase {
  std::string name;
  Bytes frame;
  Flags want;
};

// A DF17 with the given capability and ME bytes.
Bytes Es(uint8_t ca, const Bytes& me) { return Squitter(kICAO, me, static_cast<uint8_t>((17 << 3) | ca)); }

std::vector<FlagCase> Cases() {
  std::vector<FlagCase> cases;
  // Flight status 0..7 in each of the four replies.
  const Flags byStatus[8] = {
      {true, false, true, false, false},  // 0 airborne
      {true, true, true, false, false},   // 1 on the ground
      {true, false, true, true, false},   // 2 alert, airborne
      {true, true, true, true, false},    // 3 alert, on the ground
      {false, false, true, true, true},   // 4 alert and SPI
      {false, false, true, false, true},  // 5 SPI
      {},                                 // 6 reserved
      {},                                 // 7 not assigned
  };
  for (uint32_t df : {4u, 5u, 20u, 21u}) {
    for (uint32_t fs = 0; fs < 8; ++fs) {
      cases.push_back({"DF" + std::to_string(df) + " FS" + std::to_string(fs),
                       Surveillance(df, testing::QAltitudeCode(100), kICAO, fs), byStatus[fs]});
    }
  }
  // Capability of all-call replies and squitters: only 4 and 5 say anything.
  const Bytes velocity = testing::VelocityME({.ew = 1, .ns = 101});
  const Bytes ident = {0x20, 0x50, 0x54, 0xD4, 0xC7, 0x2C, 0xF4};
  for (uint8_t ca = 0; ca < 8; ++ca) {
    const Flags f = ca == 4 ? Flags{true, true} : ca == 5 ? Flags{true, false} : Flags{};
    cases.push_back({"DF11 CA" + std::to_string(ca), AllCall(kICAO, ca), f});
    cases.push_back({"DF17 velocity CA" + std::to_string(ca), Es(ca, velocity), f});
    cases.push_back({"DF17 identification CA" + std::to_string(ca), Es(ca, ident), f});
  }
  // Positions say it themselves, whatever the capability.
  cases.push_back({"airborne position CA4", Es(4, testing::AirborneME(11, 0xC38, false, 5, 5)), {true, false}});
  cases.push_back({"airborne position CA6", Es(6, testing::AirborneME(11, 0xC38, false, 5, 5)), {true, false}});
  cases.push_back(
      {"surface position CA5", Es(5, testing::SurfaceME(7, 20, true, 32, false, 1000, 2000)), {true, true}});
  // DF18 has no capability field, DF0 and DF16 no flight status.
  cases.push_back({"DF18 velocity", Squitter(kICAO, velocity, 0x94), {}});
  cases.push_back({"DF0", testing::WithParity({0x04, 0, 0, 0}, kICAO), {}});
  cases.push_back({"DF16", testing::WithParity({0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kICAO), {}});
  return cases;
}

TEST(DecoderFlags, OnlyRecordsThatCarryThem) {
  for (const FlagCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    for (bool dump : {false, true}) {
      auto d = dump ? NewDecoder(0.0, 0.0) : NewDecoder();
      ASSERT_TRUE(d->Decode(AllCall(kICAO)).ok());
      auto got = d->Decode(c.frame);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->GroundKnown, c.want.groundKnown);
      EXPECT_EQ(got->OnGround, c.want.onGround);
      EXPECT_EQ(got->StatusKnown, c.want.statusKnown);
      EXPECT_EQ(got->Alert, c.want.alert);
      EXPECT_EQ(got->SPI, c.want.spi);
    }
  }
}

}  // namespace
}  // namespace corvane::modes
