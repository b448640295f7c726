// The readsb-style fields of extended squitters and the address type of
// every frame, from frames built field by field as the standard's tables
// lay them out.
#include <gtest/gtest.h>

#include <vector>

#include "internal/modes/decoder.h"
#include "internal/modes/squitter.h"
#include "internal/modes/test_frames.h"

namespace corvane::modes {

// Readable fields in test failures.
void PrintTo(const ExtendedFields& x, std::ostream* os) {
  // Prints an optional field only when it holds a value, so a failure message tells an absent
  // field from one that holds zero: a NICBaro of 0 prints as NICBaro=0, an empty one prints
  // nothing. The unary plus promotes bool and small integer types to int, since a uint8_t would
  // otherwise reach the stream as a character.
  auto opt = [os](const char* name, const auto& v) {
    if (v) *os << name << "=" << +*v << " ";
  };
  *os << "Type=" << static_cast<int>(x.Type) << " TC=" << +x.PositionTypeCode << " ";
  opt("NICB", x.NICB);
  opt("Version", x.Version);
  opt("NICA", x.NICA);
  opt("NICC", x.NICC);
  opt("NACp", x.ReportedNACp);
  opt("NACv", x.ReportedNACv);
  opt("SIL", x.ReportedSIL);
  // Cast by hand instead of going through opt, so the basis shows as the number of its enumerator.
  if (x.SILBasis) *os << "SILBasis=" << static_cast<int>(*x.SILBasis) << " ";
  opt("NICBaro", x.NICBaro);
  opt("GVA", x.GVA);
  opt("SDA", x.SDA);
  opt("GeomDelta", x.GeomDelta);
  // In the velocity rows below, ME bit 36 picks which of the two rates is filled: 1 gives
  // BaroRate, 0 gives GeomRate. No row expects both.
  opt("BaroRate", x.BaroRate);
  opt("GeomRate", x.GeomRate);
  // The airspeed rows choose between these two with ME bit 25: 0 gives IAS, 1 gives TAS. A speed
  // code of 0 fills neither.
  opt("IAS", x.IAS);
  opt("TAS", x.TAS);
  opt("MagHeading", x.MagHeading);
  // One altitude code feeds both fields; in the target state rows ME bit 9 decides where it goes,
  // 0 to MCP and 1 to FMS.
  opt("MCP", x.NavAltitudeMCP);
  opt("FMS", x.NavAltitudeFMS);
  opt("QNH", x.NavQNH);
  opt("NavHeading", x.NavHeading);
  // The modes are flags joined with bitwise or, so several of them print as a single number.
  opt("NavModes", x.NavModes);
}

namespace {

using testing::AllCall;
using testing::Bytes;
using testing::ME;
using testing::Squitter;
using testing::Squitter18;
using testing::Surveillance;

// Shared by every row and by the all-call that the test decodes first. They have to agree: a
// surveillance reply carries this address only as an overlay on its parity, so a row with another
// address would not be covered by that all-call.
constexpr uint32_t kICAO = 0x4CA2D6;

// One row of the table: a frame to decode and the complete set of fields it must give.
struct Case {
  const char* name;
  // The whole frame with its parity, as the builders return it: 14 bytes for squitters and
  // DF20/21, 7 bytes for DF4, DF5 and DF11.
  Bytes frame;
  // Compared as a whole, so a field left out of the initializer is a check too: it keeps its
  // default and the decoder must not have filled it.
  ExtendedFields want;
};

// The address type expected of every DF17 row; the DF18 rows and the replies name their own.
constexpr AddressType kES = AddressType::kAdsbICAO;

// A row lists only some ME bits; ME() shifts each value left by 56 minus its last bit and leaves
// the rest zero, so {41, 43, 2} is shifted by 13 and sets ME bit 42 alone. Unlisted bits count as
// input too: a version 2 status without bit 55 expects kPerHour. Some rows set bits that must not
// show up in the result: the surface status fills 49-50 and 53 yet expects neither GVA nor
// NICBaro, and the target state without data sets mode bits 48-50 but not bit 47, so it expects no
// NavModes.
std::vector<Case> Cases() {
  // Several codes start at 1 so that 0 can mean no data. Altitude 1126 gives (1126 - 1) * 32 =
  // 36000, pressure 267 gives 800 + 266 * 0.8 = 1012.8, vertical rate 11 gives 10 * 64 = 640,
  // negative through bit 37, height difference 5 gives 4 * 25 = 100, negative through bit 49, and
  // supersonic airspeed 101 gives 100 * 4 = 400. Headings have no such offset: 128 * 180 / 256 and
  // 256 * 360 / 1024 both give 90, and a separate bit, 30 or 14, says whether the heading is
  // valid.
  return {
      // Operational status (type code 31).
      {"airborne status, version 2",
       Squitter(kICAO, ME({{1, 5, 31},
                           {6, 8, 0},
                           {31, 32, 2},
                           {41, 43, 2},
                           {44, 44, 1},
                           {45, 48, 10},
                           {49, 50, 2},
                           {51, 52, 3},
                           {53, 53, 1},
                           {55, 55, 1}})),
       {.Type = kES,
        .Version = 2,
        .NICA = true,
        .ReportedNACp = 10,
        .ReportedSIL = 3,
        .SILBasis = SILType::kPerSample,
        .NICBaro = 1,
        .GVA = 2,
        .SDA = 2}},
      {"airborne status, version 2, SIL per hour",
       Squitter(kICAO, ME({{1, 5, 31}, {6, 8, 0}, {41, 43, 2}, {45, 48, 9}, {51, 52, 2}})),
       {.Type = kES,
        .Version = 2,
        .NICA = false,
        .ReportedNACp = 9,
        .ReportedSIL = 2,
        .SILBasis = SILType::kPerHour,
        .NICBaro = 0,
        .GVA = 0,
        .SDA = 0}},
      {"surface status, version 2: NACv and NIC-C, no GVA or NIC baro",
       Squitter(kICAO, ME({{1, 5, 31},
                           {6, 8, 1},
                           {17, 19, 3},
                           {20, 20, 1},
                           {41, 43, 2},
                           {45, 48, 11},
                           {49, 50, 3},
                           {51, 52, 3},
                           {53, 53, 1}})),
       {.Type = kES,
        .Version = 2,
        .NICA = false,
        .NICC = true,
        .ReportedNACp = 11,
        .ReportedNACv = 3,
        .ReportedSIL = 3,
        .SILBasis = SILType::kPerHour,
        .SDA = 0}},
      {"airborne status, version 1: SIL of unknown basis, no SDA or GVA",
       Squitter(kICAO, ME({{1, 5, 31},
                           {6, 8, 0},
                           {31, 32, 3},
                           {41, 43, 1},
                           {44, 44, 1},
                           {45, 48, 8},
                           {49, 50, 2},
                           {51, 52, 2},
                           {53, 53, 1}})),
       {.Type = kES,
        .Version = 1,
        .NICA = true,
        .ReportedNACp = 8,
        .ReportedSIL = 2,
        .SILBasis = SILType::kUnknown,
        .NICBaro = 1}},
      {"status version 0 says only its version",
       Squitter(kICAO, ME({{1, 5, 31}, {6, 8, 0}, {41, 43, 0}, {45, 48, 10}, {51, 52, 3}})),
       {.Type = kES, .Version = 0}},
      {"status of a reserved version says only its version",
       Squitter(kICAO, ME({{1, 5, 31}, {6, 8, 0}, {41, 43, 3}, {45, 48, 10}})),
       {.Type = kES, .Version = 3}},
      {"status of a reserved subtype says nothing",
       Squitter(kICAO, ME({{1, 5, 31}, {6, 8, 2}, {41, 43, 2}, {45, 48, 10}})),
       {.Type = kES}},

      // Target state and status (type code 29, version 2).
      {"target state: MCP altitude, QNH, heading, modes",
       Squitter(kICAO, ME({{1, 5, 29},
                           {6, 7, 1},
                           {8, 8, 0},
                           {9, 9, 0},
                           {10, 20, 1126},
                           {21, 29, 267},
                           {30, 30, 1},
                           {31, 39, 128},
                           {40, 43, 9},
                           {44, 44, 1},
                           {45, 46, 3},
                           {47, 47, 1},
                           {48, 48, 1},
                           {50, 50, 1},
                           {53, 53, 1}})),
       {.Type = kES,
        .ReportedNACp = 9,
        .ReportedSIL = 3,
        .SILBasis = SILType::kPerHour,
        .NICBaro = 1,
        .NavAltitudeMCP = 36000,
        .NavQNH = 1012.8,
        .NavHeading = 90.0,
        .NavModes = kNavAutopilot | kNavAltHold | kNavTCAS}},
      {"target state: FMS altitude, every mode",
       Squitter(kICAO, ME({{1, 5, 29},
                           {6, 7, 1},
                           {8, 8, 1},
                           {9, 9, 1},
                           {10, 20, 2},
                           {31, 39, 511},
                           {47, 47, 1},
                           {48, 50, 7},
                           {52, 54, 7}})),
       {.Type = kES,
        .ReportedNACp = 0,
        .ReportedSIL = 0,
        .SILBasis = SILType::kPerSample,
        .NICBaro = 0,
        .NavAltitudeFMS = 32,
        .NavModes = kNavAutopilot | kNavVNAV | kNavAltHold | kNavApproach | kNavTCAS | kNavLNAV}},
      {"target state without data: no altitude, QNH, heading or modes",
       Squitter(kICAO, ME({{1, 5, 29}, {6, 7, 1}, {31, 39, 100}, {48, 50, 7}})),
       {.Type = kES, .ReportedNACp = 0, .ReportedSIL = 0, .SILBasis = SILType::kPerHour, .NICBaro = 0}},
      {"target state of version 1 is not read",
       Squitter(kICAO, ME({{1, 5, 29}, {6, 7, 0}, {10, 20, 1126}, {21, 29, 267}, {47, 48, 3}})),
       {.Type = kES}},

      // Airborne velocity (type code 19).
      {"ground speed: GNSS below baro, barometric rate",
       Squitter(kICAO, ME({{1, 5, 19},
                           {6, 8, 1},
                           {11, 13, 2},
                           {15, 24, 101},
                           {26, 35, 201},
                           {36, 36, 1},
                           {37, 37, 1},
                           {38, 46, 11},
                           {49, 49, 1},
                           {50, 56, 5}})),
       {.Type = kES, .ReportedNACv = 2, .GeomDelta = -100, .BaroRate = -640}},
      {"ground speed: GNSS above baro, GNSS rate",
       Squitter(kICAO, ME({{1, 5, 19},
                           {6, 8, 1},
                           {11, 13, 1},
                           {15, 24, 101},
                           {26, 35, 201},
                           {36, 36, 0},
                           {38, 46, 2},
                           {50, 56, 41}})),
       {.Type = kES, .ReportedNACv = 1, .GeomDelta = 1000, .GeomRate = 64}},
      {"level flight is a rate of 0, no difference is none",
       Squitter(kICAO, ME({{1, 5, 19}, {6, 8, 1}, {36, 36, 1}, {38, 46, 1}, {50, 56, 0}})),
       {.Type = kES, .ReportedNACv = 0, .BaroRate = 0}},
      {"airspeed subsonic: heading and IAS",
       Squitter(kICAO, ME({{1, 5, 19}, {6, 8, 3}, {14, 14, 1}, {15, 24, 256}, {25, 25, 0}, {26, 35, 251}})),
       {.Type = kES, .ReportedNACv = 0, .IAS = 250, .MagHeading = 90.0}},
      {"airspeed supersonic: TAS in 4-knot steps, no heading",
       Squitter(kICAO, ME({{1, 5, 19}, {6, 8, 4}, {14, 14, 0}, {15, 24, 256}, {25, 25, 1}, {26, 35, 101}})),
       {.Type = kES, .ReportedNACv = 0, .TAS = 400}},
      {"airspeed not available",
       Squitter(kICAO, ME({{1, 5, 19}, {6, 8, 3}, {25, 25, 1}, {26, 35, 0}})),
       {.Type = kES, .ReportedNACv = 0}},

      // Positions: their type code and NIC supplement B.
      {"airborne position with NIC-B",
       Squitter(kICAO, ME({{1, 5, 11}, {8, 8, 1}, {9, 20, 0xC38}})),
       {.Type = kES, .PositionTypeCode = 11, .NICB = true}},
      {"GNSS height position",
       Squitter(kICAO, ME({{1, 5, 20}, {9, 20, 0xC38}})),
       {.Type = kES, .PositionTypeCode = 20, .NICB = false}},
      {"surface position: no NIC-B",
       Squitter(kICAO, ME({{1, 5, 7}, {6, 12, 10}})),
       {.Type = kES, .PositionTypeCode = 7}},

      // Address types by format and control field.
      {"DF18 CF0: non-transponder", Squitter18(0, kICAO, ME({{1, 5, 4}})), {.Type = AddressType::kAdsbICAONT}},
      {"DF18 CF1: anonymous address", Squitter18(1, kICAO, ME({{1, 5, 4}})), {.Type = AddressType::kAdsbOther}},
      {"DF18 CF2: TIS-B, ICAO address", Squitter18(2, kICAO, ME({{1, 5, 4}})), {.Type = AddressType::kTisbICAO}},
      {"DF18 CF2: TIS-B position with IMF set",
       Squitter18(2, kICAO, ME({{1, 5, 12}, {8, 8, 1}})),
       {.Type = AddressType::kTisbTrackfile, .PositionTypeCode = 12, .NICB = true}},
      {"DF18 CF3: coarse TIS-B", Squitter18(3, kICAO, ME({{1, 5, 0}})), {.Type = AddressType::kTisbOther}},
      {"DF18 CF5: TIS-B other address", Squitter18(5, kICAO, ME({{1, 5, 4}})), {.Type = AddressType::kTisbOther}},
      {"DF18 CF6: ADS-R", Squitter18(6, kICAO, ME({{1, 5, 4}})), {.Type = AddressType::kAdsrICAO}},
      {"DF18 CF6: ADS-R position with IMF set",
       Squitter18(6, kICAO, ME({{1, 5, 12}, {8, 8, 1}})),
       {.Type = AddressType::kAdsrOther, .PositionTypeCode = 12, .NICB = true}},
      {"DF18 CF7: reserved", Squitter18(7, kICAO, ME({{1, 5, 4}})), {}},
      {"DF11 all-call", AllCall(kICAO), {.Type = AddressType::kModeS}},
      {"DF4 altitude reply", Surveillance(4, 0x1234 & 0x1FFF, kICAO), {.Type = AddressType::kModeS}},
      {"DF5 identity reply", Surveillance(5, 0x0808, kICAO), {.Type = AddressType::kModeS}},
      {"DF20 Comm-B altitude reply", Surveillance(20, 0x0C38, kICAO), {.Type = AddressType::kModeS}},
      {"DF21 Comm-B identity reply", Surveillance(21, 0x0808, kICAO), {.Type = AddressType::kModeS}},
  };
}

// Runs every row through the public Decode call and looks only at the Extended part of the result.
// A new field or frame type needs just another row in Cases().
TEST(ExtendedFieldsTable, FramesToFields) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A fresh decoder for each row, so that no address or other state left by one frame can
    // influence the next and the order of the rows does not matter.
    auto d = NewDecoder();
    // An all-call first: the replies with the address in their parity need it verified.
    ASSERT_TRUE(d->Decode(AllCall(kICAO)).ok());
    auto got = d->Decode(c.frame);
    // Must be an ASSERT because the next line dereferences the result. It leaves the whole test,
    // so the rows after a frame that fails to decode are not run.
    ASSERT_TRUE(got.ok()) << got.error().message();
    // A mismatch here does not stop the loop; the trace names the row and PrintTo above spells out
    // both sides.
    EXPECT_EQ(got->Extended, c.want);
  }
}

}  // namespace
}  // namespace corvane::modes
