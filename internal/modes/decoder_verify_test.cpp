// Which frames may name an aircraft: every downlink format at both lengths,
// parity-recovered addresses with and without a checked frame before them,
// and an address that ages out of the 60-second table (on a set clock).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_clock.h"
#include "internal/modes/decoder.h"
#include "internal/modes/test_frames.h"

namespace corvane::modes {
namespace {

using common::testing::At;
using testing::AllCall;
using testing::Bytes;
using testing::WithParity;

constexpr uint32_t kICAO = 0x4840D6;

enum class Want { kRecord, kFormat, kLength, kUnverified, kParity, kTooShort };

// A frame of `length` bytes with downlink format `df`: for the formats with
// the address in bytes 1..3 a clean parity, for the overlaid ones the parity
// carrying kICAO.
Bytes Frame(uint32_t df, size_t length) {
  Bytes b(length - 3, 0);
  b[0] = static_cast<uint8_t>(df << 3);
  b[1] = kICAO >> 16;
  b[2] = (kICAO >> 8) & 0xFF;
  b[3] = kICAO & 0xFF;
  const bool overlaid = df == 0 || df == 4 || df == 5 || df == 16 || df == 20 || df == 21;
  if (overlaid) b[1] = b[2] = b[3] = 0;
  return WithParity(b, overlaid ? kICAO : 0);
}

beast::Message Msg(const Bytes& b, double seconds) {
  beast::Message m;
  m.Type = b.size() == 14 ? beast::kTypeModeSLong : beast::kTypeModeSShort;
  m.Data = beast::Payload(b);
  m.ReceivedAt = At(seconds);
  return m;
}

// What the decoder must make of format `df` in a frame of `length` bytes.
Want Expected(uint32_t df, size_t length, bool verified) {
  const bool shortFormat = df == 0 || df == 4 || df == 5 || df == 11;
  const bool longFormat = df == 16 || df == 17 || df == 18 || df == 20 || df == 21;
  if (!shortFormat && !longFormat) return Want::kFormat;
  if ((df == 17 || df == 18) && length == 7) return Want::kTooShort;
  if (shortFormat != (length == 7)) return Want::kLength;
  if (df == 11 || df == 17 || df == 18) return Want::kRecord;
  return verified ? Want::kRecord : Want::kUnverified;
}

uint64_t Dropped(const DropCounts& d, Want w) {
  switch (w) {
    case Want::kFormat: return d.format.load();
    case Want::kLength: return d.length.load();
    case Want::kUnverified: return d.unverified.load();
    case Want::kParity: return d.parity.load();
    case Want::kTooShort: return d.tooShort.load();
    case Want::kRecord: return 0;
  }
  return 0;
}

uint64_t Total(const DropCounts& d) {
  return d.format.load() + d.length.load() + d.unverified.load() + d.parity.load() + d.tooShort.load();
}

TEST(DecoderVerify, EveryFormatAtBothLengths) {
  for (bool dump : {false, true}) {
    for (bool verified : {false, true}) {
      for (uint32_t df = 0; df < 32; ++df) {
        for (size_t length : {size_t{7}, size_t{14}}) {
          SCOPED_TRACE(::testing::Message() << (dump ? "dump" : "server") << (verified ? " verified" : " unverified")
                                            << " DF" << df << " " << length << " bytes");
          auto d = dump ? NewDecoder(0.0, 0.0) : NewDecoder();
          if (verified) {
            ASSERT_TRUE(d->Decode(Msg(AllCall(kICAO), 0)).ok());
          }
          const Want want = Expected(df, length, verified);
          auto got = d->Decode(Msg(Frame(df, length), 1));
          EXPECT_EQ(got.ok(), want == Want::kRecord) << (got.ok() ? "" : got.error().message());
          if (got.ok()) {
            EXPECT_EQ(got->ICAO24, kICAO);
          }
          // Each refusal counts once, under its own reason.
          EXPECT_EQ(Total(d->Drops()), want == Want::kRecord ? 0u : 1u);
          EXPECT_EQ(Dropped(d->Drops(), want), want == Want::kRecord ? 0u : 1u);
        }
      }
    }
  }
}

TEST(DecoderVerify, WhatVerifiesAnAddress) {
  struct Case {
    std::string name;
    Bytes checked;  // decoded first
    bool verifies;
  };
  Bytes corrupted = testing::Squitter(kICAO, {0x58, 1, 2, 3, 4, 5, 6});
  corrupted[12] ^= 0x01;
  const std::vector<Case> cases = {
      {"DF11 interrogator code 0", AllCall(kICAO), true},
      {"DF11 interrogator code 32", WithParity({0x5D, 0x48, 0x40, 0xD6}, 32), false},
      {"DF17", testing::Squitter(kICAO, {0x58, 1, 2, 3, 4, 5, 6}), true},
      {"DF18", testing::Squitter(kICAO, {0x58, 1, 2, 3, 4, 5, 6}, 0x90), true},
      {"DF17 with a bad parity", corrupted, false},
      {"DF17 of another address", testing::Squitter(0x123456, {0x58, 1, 2, 3, 4, 5, 6}), false},
      {"DF4 of the address", Frame(4, 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool dump : {false, true}) {
      auto d = dump ? NewDecoder(0.0, 0.0) : NewDecoder();
      (void)d->Decode(Msg(c.checked, 0));
      for (uint32_t df : {0u, 4u, 5u, 16u, 20u, 21u}) {
        const Bytes frame = Frame(df, df >= 16 ? 14 : 7);
        auto got = d->Decode(Msg(frame, 1));
        EXPECT_EQ(got.ok(), c.verifies) << "DF" << df;
        const std::optional<FrameAddress> addr = d->Address(Msg(frame, 1));
        ASSERT_TRUE(addr.has_value());
        EXPECT_EQ(addr->icao, kICAO);
        EXPECT_TRUE(addr->fromParity);
        EXPECT_EQ(addr->verified, c.verifies);
      }
    }
  }
}

TEST(DecoderVerify, AnAddressAgesOutAfterSixtySeconds) {
  auto d = NewDecoder();
  const Bytes df4 = Frame(4, 7);
  ASSERT_TRUE(d->Decode(Msg(AllCall(kICAO), 100)).ok());
  EXPECT_TRUE(d->Decode(Msg(df4, 100)).ok());
  EXPECT_TRUE(d->Decode(Msg(df4, 160)).ok()) << "exactly 60 s later";
  EXPECT_FALSE(d->Decode(Msg(df4, 160.001)).ok()) << "60 s and a millisecond";
  EXPECT_EQ(d->Drops().unverified.load(), 1u);
  // Replies themselves do not renew the address; a checked frame does.
  ASSERT_TRUE(d->Decode(Msg(testing::Squitter(kICAO, {0x58, 1, 2, 3, 4, 5, 6}), 200)).ok());
  EXPECT_TRUE(d->Decode(Msg(df4, 259)).ok());
  EXPECT_FALSE(d->Decode(Msg(df4, 261)).ok());
  // A frame received out of order does not pull the address's time back.
  ASSERT_TRUE(d->Decode(Msg(AllCall(kICAO), 300)).ok());
  ASSERT_TRUE(d->Decode(Msg(AllCall(kICAO), 250)).ok());
  EXPECT_TRUE(d->Decode(Msg(df4, 355)).ok());
}

TEST(DecoderVerify, TableForgetsOldAddresses) {
  VerifiedAddresses table;
  for (uint32_t i = 0; i < 5000; ++i) table.Confirm(i, At(0).steady);
  for (uint32_t i = 0; i < 5000; ++i) table.Confirm(100000 + i, At(100).steady);
  // The first 5000 are beyond the window and were swept on the way.
  EXPECT_LT(table.size(), 8000u);
  EXPECT_FALSE(table.Verified(1, At(100).steady));
  EXPECT_TRUE(table.Verified(100001, At(100).steady));
}

TEST(DecoderVerify, TableAgreesWithAPlainMap) {
  // Many confirms and checks, clock moving forward by up to a few seconds, over
  // a few addresses heard often and many heard once: the table answers as a
  // map of each address's last time would, while it grows and sweeps.
  VerifiedAddresses table;
  std::map<uint32_t, int64_t> last;  // milliseconds
  std::mt19937 rng(60);
  int64_t now = 0;
  auto at = [](int64_t ms) { return VerifiedAddresses::TimePoint{} + std::chrono::milliseconds(ms); };
  for (int i = 0; i < 400000; ++i) {
    if (rng() % 64 == 0) now += rng() % 4000;
    const uint32_t icao = rng() % 4 == 0 ? rng() % 50 : rng() % 0x1000000;
    if (rng() % 3 == 0) {
      table.Confirm(icao, at(now));
      last[icao] = now;
    } else {
      const auto it = last.find(icao);
      const bool want = it != last.end() && now - it->second <= 60000;
      ASSERT_EQ(table.Verified(icao, at(now)), want) << "address " << icao << " at " << now << " ms";
    }
  }
  EXPECT_LE(table.size(), last.size());
  EXPECT_GT(table.size(), 50u);
}

TEST(DecoderVerify, NoiseMakesNoAircraft) {
  // Random frames of both lengths with the seed fixed: none names an
  // aircraft, in either form.
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<uint8_t>(x);
  };
  for (bool dump : {false, true}) {
    auto d = dump ? NewDecoder(0.0, 0.0) : NewDecoder();
    std::ostringstream console;
    d->SetConsole(&console);
    int decoded = 0;
    for (int i = 0; i < 20000; ++i) {
      Bytes b(i % 2 ? 14 : 7);
      for (uint8_t& v : b) v = next();
      decoded += d->Decode(Msg(b, 1)).ok() ? 1 : 0;
    }
    EXPECT_EQ(decoded, 0) << (dump ? "dump" : "server");
  }
}

}  // namespace
}  // namespace corvane::modes
