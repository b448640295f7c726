// Merge rules of the readsb-style fields, and the track counts.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "internal/merger/merger.h"
#include "internal/merger/store_changed.h"
#include "internal/merger/test_support.h"

namespace corvane::merger {
namespace {

using modes::AddressType;
using modes::Aircraft;
using modes::ExtendedFields;
using testing::FakeClock;
using testing::T0;

// A record left at latitude and longitude 0 counts as having no position, so mergeStatusFields
// passes over its type code and NICB.
Aircraft With(ExtendedFields x, double lat = 0, double lon = 0) {
  Aircraft a;
  a.ICAO24 = 0xABCDEF;
  a.Latitude = lat;
  a.Longitude = lon;
  a.Extended = x;
  return a;
}

// Values are stored only when they differ, and doubles differ bit for bit:
// a -0 after a 0 is still taken, as an assignment would.
TEST(MergeStatusFields, StoreChangedTellsDoublesBitForBit) {
  double d = 0;
  StoreChanged(d, -0.0);
  EXPECT_TRUE(std::signbit(d));
  std::optional<double> o = 0.0;
  StoreChanged(o, std::optional<double>(-0.0));
  EXPECT_TRUE(std::signbit(*o));
  StoreChanged(o, std::optional<double>());
  EXPECT_FALSE(o.has_value());
  std::string s = "KLM1";
  StoreChanged(s, std::string("KLM2"));
  EXPECT_EQ(s, "KLM2");

  Aircraft a = With(ExtendedFields{.MagHeading = 0.0});
  mergeStatusFields(a, With(ExtendedFields{.MagHeading = -0.0}));
  ASSERT_TRUE(a.Extended.MagHeading.has_value());
  EXPECT_TRUE(std::signbit(*a.Extended.MagHeading));
}

// The steps build on one another: each want is the whole set of fields expected after all steps so
// far, so a new step must repeat what the earlier ones left behind.
TEST(MergeStatusFields, LatestValueOfEachFieldBestTypePositionCodeWithThePositionShown) {
  struct Step {
    const char* name;
    Aircraft next;
    ExtendedFields want;
  };
  const std::vector<Step> steps = {
      {"Mode S first", With({.Type = AddressType::kModeS}), {.Type = AddressType::kModeS}},
      {"ADS-B is better",
       With({.Type = AddressType::kAdsbICAO, .Version = 2, .NavQNH = 1013.2}),
       {.Type = AddressType::kAdsbICAO, .Version = 2, .NavQNH = 1013.2}},
      {"Mode S again keeps ADS-B; absent fields keep theirs",
       With({.Type = AddressType::kModeS}),
       {.Type = AddressType::kAdsbICAO, .Version = 2, .NavQNH = 1013.2}},
      {"a later value replaces, zero included",
       With({.Type = AddressType::kNone, .ReportedNACp = 0, .BaroRate = 0, .NavQNH = 1009.6}),
       {.Type = AddressType::kAdsbICAO, .Version = 2, .ReportedNACp = 0, .BaroRate = 0, .NavQNH = 1009.6}},
      {"a position taken brings its type code and NIC-B",
       With({.PositionTypeCode = 11, .NICB = true}, 52.1, 4.2),
       {.Type = AddressType::kAdsbICAO,
        .PositionTypeCode = 11,
        .NICB = true,
        .Version = 2,
        .ReportedNACp = 0,
        .BaroRate = 0,
        .NavQNH = 1009.6}},
      {"a position frame without a position leaves them",
       With({.PositionTypeCode = 18, .NICB = false}),
       {.Type = AddressType::kAdsbICAO,
        .PositionTypeCode = 11,
        .NICB = true,
        .Version = 2,
        .ReportedNACp = 0,
        .BaroRate = 0,
        .NavQNH = 1009.6}},
  };
  Aircraft state = With({});
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // mergeStatusFields only compares positions and never writes them, so the copy has to come
    // first, as it does in mergeRecord. Without it, type code 11 would be weighed against a state
    // still at 0, 0 and dropped.
    if (s.next.Latitude != 0) {
      state.Latitude = s.next.Latitude;  // the position rule took it
      state.Longitude = s.next.Longitude;
    }
    mergeStatusFields(state, s.next);
    // Comparing the whole struct also catches a field that changed when the step should have left
    // it alone.
    EXPECT_TRUE(state.Extended == s.want);
  }
}

// The state shows 50, 8 and the record says 51, 9, so the positions differ: type code 9 stays, and
// NICB stays empty instead of becoming false.
TEST(MergeStatusFields, APositionTheRuleDidNotTakeLeavesTheTypeCode) {
  Aircraft state = With({.PositionTypeCode = 9}, 50, 8);
  mergeStatusFields(state, With({.PositionTypeCode = 17, .NICB = false}, 51, 9));
  EXPECT_EQ(state.Extended.PositionTypeCode, 9);
  EXPECT_FALSE(state.Extended.NICB.has_value());
}

TEST(MergerTracks, EveryStateCreatedAndThoseExpiringAfterOneRecord) {
  FakeClock clock(T0());
  auto m = NewMerger(clock);
  Aircraft a;
  for (uint32_t icao : {1u, 2u, 3u}) {
    a.ICAO24 = icao;
    m->UpdateAircraft("rx", a, -10, T0());
  }
  // A second record for a live aircraft adds no track, so three states come from four records.
  a.ICAO24 = 2;
  m->UpdateAircraft("rx", a, -10, T0());
  EXPECT_EQ(m->Tracks().all, 3u);
  // Aircraft 1 and 3 have one record each by now, but a track enters this count only when it
  // expires.
  EXPECT_EQ(m->Tracks().singleMessage, 0u);
  clock.Set(T0().Add(std::chrono::seconds(61)));
  m->CleanupStale();
  // Expiry does not lower this total; it counts states ever created.
  EXPECT_EQ(m->Tracks().all, 3u);
  EXPECT_EQ(m->Tracks().singleMessage, 2u);  // 1 and 3; 2 had two records
  a.ICAO24 = 1;
  m->UpdateAircraft("rx", a, -10, clock.Now());  // back after expiry: a new track
  EXPECT_EQ(m->Tracks().all, 4u);
}

}  // namespace
}  // namespace corvane::merger
