// aircraft.json's readsb fields from real frames, through the decoder and
// the merger: each field as readsb's README-json.md describes it (names,
// units, rules), each address type, and fields that stay absent when no
// frame carried them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "internal/merger/merger.h"
#include "internal/modes/decoder.h"
#include "internal/modes/test_frames.h"
#include "internal/server/readsb.h"
#include "tests/support/test_clock.h"

namespace corvane::server {
namespace {

using modes::testing::AllCall;
using modes::testing::Bytes;
using modes::testing::Hex;
using modes::testing::ME;
using modes::testing::QAltitudeCode;
using modes::testing::Squitter;
using modes::testing::Squitter18;
using modes::testing::Surveillance;
using nlohmann::ordered_json;

// Almost every frame in these tests carries this address, so the frames of one case merge into a
// single aircraft.
constexpr uint32_t kICAO = 0x40621D;
// An even and an odd airborne position of 40621D (type code 11, NIC-B 0).
const Bytes kEven = Hex("8D40621D58C382D690C8AC2863A7");
// Either half alone carries the altitude: the code 0xC38 without its Q bit is 1560, and 1560 * 25
// - 1000 = 38000 ft. Latitude and longitude need both halves, so cases that want just an altitude
// send this one alone.
const Bytes kOdd = Hex("8D40621D58C386435CC412692AD6");

// Builds an airborne operational status (type code 31, subtype 0). Bit numbers count from 1 at the
// front of the ME field and include both ends, so nacp has four bits, version three, and sda, gva
// and sil two each. The arguments are plain ints in another order than the bits, and a swapped
// pair still compiles: Status(2, 0, 10, 3, 1, 0, 2, 2) is version 2, NIC-A 0, NACp 10, SIL 3,
// NIC-baro 1, SIL supplement 0, GVA 2, SDA 2.
Bytes Status(int version, int nicA, int nacp, int sil, int nicBaro, int silSupplement, int gva, int sda) {
  return Squitter(kICAO, ME({{1, 5, 31},
                             {6, 8, 0},
                             {31, 32, static_cast<uint64_t>(sda)},
                             {41, 43, static_cast<uint64_t>(version)},
                             {44, 44, static_cast<uint64_t>(nicA)},
                             {45, 48, static_cast<uint64_t>(nacp)},
                             {49, 50, static_cast<uint64_t>(gva)},
                             {51, 52, static_cast<uint64_t>(sil)},
                             {53, 53, static_cast<uint64_t>(nicBaro)},
                             {55, 55, static_cast<uint64_t>(silSupplement)}}));
}

// Keys named in neither `want` nor `absent` go unchecked, so a row that must prove a field is left
// out has to name it. The frames must leave exactly one listed aircraft.
struct Case {
  const char* name;
  std::vector<Bytes> frames;  // in order, 100 ms apart
  ordered_json want;          // these keys with these values
  std::vector<std::string> absent;
};

// Rows without a position need two messages to be listed, which is why some add an AllCall or
// repeat a frame. The all-call brings no ADS-B field of its own and does not lower a type already
// heard.
std::vector<Case> Cases() {
  // Raw velocity values are one above the number they stand for, as 0 means no data. East-west 10
  // is 9 kt and north-south 160 is 159 kt, together 159 kt. Rate 14 is (14 - 1) * 64 = 832 ft/min,
  // bit 36 makes it barometric and bit 37 a descent. Difference 41 is (41 - 1) * 25 = 1000 ft, so
  // alt_geom is 38000 + 1000.
  const Bytes velocityBaroDelta =  // 159 kt, baro rate -832, GNSS 1000 ft above baro
      Squitter(kICAO, ME({{1, 5, 19},
                          {6, 8, 1},
                          {11, 13, 2},
                          {15, 24, 10},
                          {25, 25, 1},
                          {26, 35, 160},
                          {36, 36, 1},
                          {37, 37, 1},
                          {38, 46, 14},
                          {50, 56, 41}}));
  // Where the wanted numbers come from: selected altitude (1126 - 1) * 32 = 36000 ft, QNH 800 +
  // (267 - 1) * 0.8 = 1012.8 hPa, selected heading 128 * 180 / 256 = 90 degrees. Bit 9 moves the
  // altitude to the FMS key, and bit 47 marks the mode bits as valid. Airspeed 281 is 280 kt, but
  // the supersonic subtype counts in steps of 4 kt, so 301 is 1200 kt. Magnetic heading is 512 *
  // 360 / 1024 = 180 degrees.
  return {
      {"operational status version 2 with a position: integrity and accuracy, NIC and Rc",
       {Status(2, 0, 10, 3, 1, 0, 2, 2), kEven, kOdd},
       {{"type", "adsb_icao"},
        {"alt_baro", 38000},
        {"nic", 8},
        {"rc", 186},
        {"version", 2},
        {"nic_baro", 1},
        {"nac_p", 10},
        {"sil", 3},
        {"sil_type", "perhour"},
        {"gva", 2},
        {"sda", 2}},
       {"nac_v", "alt_geom", "nav_qnh", "nav_modes"}},
      {"NIC supplement A set with NIC-B clear leaves type code 11's NIC open",
       {Status(2, 1, 9, 3, 1, 1, 2, 2), kEven, kOdd},
       {{"version", 2}, {"nac_p", 9}, {"sil_type", "persample"}},
       {"nic", "rc"}},
      {"version 1: one supplement, SIL of unknown basis, no GVA or SDA",
       {Status(1, 1, 8, 2, 0, 1, 3, 3), kEven, kOdd},
       {{"nic", 9}, {"rc", 75}, {"version", 1}, {"nic_baro", 0}, {"nac_p", 8}, {"sil", 2}, {"sil_type", "unknown"}},
       {"gva", "sda"}},
      {"version 0 says only its version; no NIC without the supplement",
       {Status(0, 1, 8, 2, 1, 0, 0, 0), kEven, kOdd},
       {{"version", 0}},
       {"nic", "rc", "nac_p", "sil", "sil_type", "nic_baro"}},
      {"target state: selected altitude, QNH, heading and modes",
       {Squitter(kICAO, ME({{1, 5, 29},
                            {6, 7, 1},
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
        AllCall(kICAO)},
       {{"type", "adsb_icao"},
        {"nav_qnh", 1012.8},
        {"nav_altitude_mcp", 36000},
        {"nav_heading", 90.0},
        {"nav_modes", {"autopilot", "althold", "tcas"}},
        {"nic_baro", 1},
        {"nac_p", 9},
        {"sil", 3},
        {"sil_type", "perhour"}},
       {"nav_altitude_fms", "version", "nic", "rc", "nac_v"}},
      {"target state from the FMS, no modes",
       {Squitter(kICAO, ME({{1, 5, 29}, {6, 7, 1}, {9, 9, 1}, {10, 20, 1001}})), AllCall(kICAO)},
       {{"nav_altitude_fms", 32000}},
       {"nav_altitude_mcp", "nav_modes", "nav_heading", "nav_qnh"}},
      {"velocity: GNSS altitude from the difference, barometric rate, NACv",
       {kOdd, velocityBaroDelta},
       {{"alt_baro", 38000}, {"alt_geom", 39000}, {"gs", 159}, {"baro_rate", -832}, {"nac_v", 2}},
       {"geom_rate", "ias", "tas", "mag_heading", "nac_p"}},
      {"velocity: a GNSS rate is geom_rate",
       {kOdd, Squitter(kICAO, ME({{1, 5, 19}, {6, 8, 1}, {15, 24, 10}, {26, 35, 160}, {36, 36, 0}, {38, 46, 3}}))},
       {{"geom_rate", 128}},
       {"baro_rate", "alt_geom"}},
      {"airspeed velocity: IAS and magnetic heading, no ground speed",
       {AllCall(kICAO),
        Squitter(kICAO, ME({{1, 5, 19}, {6, 8, 3}, {14, 14, 1}, {15, 24, 512}, {25, 25, 0}, {26, 35, 281}}))},
       {{"ias", 280}, {"mag_heading", 180.0}},
       {"gs", "tas", "mach", "alt_geom"}},
      {"supersonic airspeed: TAS",
       {AllCall(kICAO), Squitter(kICAO, ME({{1, 5, 19}, {6, 8, 4}, {25, 25, 1}, {26, 35, 301}}))},
       {{"tas", 1200}},
       {"ias", "mag_heading"}},
      {"DF18 CF0: a non-transponder device",
       {Squitter18(0, kICAO, ME({{1, 5, 4}})), Squitter18(0, kICAO, ME({{1, 5, 4}}))},
       {{"hex", "40621d"}, {"type", "adsb_icao_nt"}},
       {}},
      {"DF18 CF1: an anonymous address gets the tilde",
       {Squitter18(1, kICAO, ME({{1, 5, 4}})), Squitter18(1, kICAO, ME({{1, 5, 4}}))},
       {{"hex", "~40621d"}, {"type", "adsb_other"}},
       {}},
      {"DF18 CF2: TIS-B",
       {Squitter18(2, kICAO, ME({{1, 5, 4}})), Squitter18(2, kICAO, ME({{1, 5, 4}}))},
       {{"hex", "40621d"}, {"type", "tisb_icao"}},
       {}},
      {"DF18 CF6: ADS-R",
       {Squitter18(6, kICAO, ME({{1, 5, 4}})), Squitter18(6, kICAO, ME({{1, 5, 4}}))},
       {{"type", "adsr_icao"}},
       {}},
      {"Mode S replies only: mode_s and none of the ADS-B fields",
       {AllCall(kICAO), Surveillance(4, QAltitudeCode(1560), kICAO), Surveillance(5, 0x0808, kICAO)},
       {{"type", "mode_s"}, {"alt_baro", 38000}},
       {"alt_geom",    "nav_qnh",   "nav_altitude_mcp",
        "nav_heading", "nav_modes", "nic",
        "rc",          "version",   "nic_baro",
        "nac_p",       "nac_v",     "sil",
        "sil_type",    "gva",       "sda",
        "ias",         "tas",       "mach",
        "mag_heading", "geom_rate"}},
      {"the best type heard wins: Mode S, then ADS-B, then Mode S again",
       {AllCall(kICAO), kOdd, AllCall(kICAO)},
       {{"type", "adsb_icao"}},
       {}},
      {"identification only: every new field but type stays absent",
       {Hex("8D4840D6202CC371C32CE0576098"), Hex("8D4840D6202CC371C32CE0576098")},
       {{"hex", "4840d6"}, {"type", "adsb_icao"}, {"flight", "KLM1023 "}},
       {"alt_geom",
        "ias",
        "tas",
        "mach",
        "mag_heading",
        "geom_rate",
        "nav_qnh",
        "nav_altitude_mcp",
        "nav_altitude_fms",
        "nav_heading",
        "nav_modes",
        "nic",
        "rc",
        "version",
        "nic_baro",
        "nac_p",
        "nac_v",
        "sil",
        "sil_type",
        "gva",
        "sda"}},
  };
}

// Takes each row the whole way: decode, merge, snapshot, write, parse. The clock, merger and
// decoder are new for each row, since rows reuse one address and would otherwise see each other's
// fields. A failed ASSERT ends the test and skips the later rows; a failed EXPECT does not.
TEST(ReadsbFieldsTable, FramesToAircraftJsonFields) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    common::testing::FakeClock clock(common::testing::T0());
    auto merger = merger::NewMerger(clock);
    auto rx = std::make_shared<merger::SourceConfig>();
    rx->ID = "rx";
    merger->AddSource(*rx);
    auto decoder = modes::NewDecoder();
    common::Time at = common::testing::T0();
    for (const Bytes& f : c.frames) {
      auto rec = decoder->Decode(f);
      ASSERT_TRUE(rec.ok()) << rec.error().message();
      merger->UpdateAircraft("rx", std::move(*rec), -10, at);
      at = at.Add(std::chrono::milliseconds(100));
    }
    // `at` is one step past the last frame, so no age is negative: three frames at 0, 100 and 200
    // ms are read at 300 ms.
    clock.Set(at);
    std::string body;
    {
      common::JsonWriter w(body);
      WriteReadsbAircraft(w, merger->GetAircraft(), clock.Now(), 0);
    }
    const ordered_json j = ordered_json::parse(body);
    // Asserted before the element is used, because indexing past the end of a const json array is
    // undefined.
    ASSERT_EQ(j["aircraft"].size(), 1u) << body;
    const ordered_json& a = j["aircraft"][0];
    for (auto it = c.want.begin(); it != c.want.end(); ++it) {
      ASSERT_TRUE(a.contains(it.key())) << it.key() << " in " << a.dump();
      // A wanted float such as 1012.8 may differ in the last binary places, and get<double>() also
      // accepts a 90 written without its fraction. Other values must be equal, including the order
      // of the words in nav_modes.
      if (it.value().is_number_float()) {
        EXPECT_DOUBLE_EQ(a[it.key()].get<double>(), it.value().get<double>()) << it.key();
      } else {
        EXPECT_EQ(a[it.key()], it.value()) << it.key();
      }
    }
    // contains() is true for a null as well, so an unknown field must be left out and not written
    // as null.
    for (const std::string& k : c.absent) EXPECT_FALSE(a.contains(k)) << k << " in " << a.dump();
  }
}

// ordered_json keeps keys in the order of the text, where the default json type would sort them
// and hide a change of order.
TEST(ReadsbFieldsTable, KeysComeInReadsbsOrder) {
  common::testing::FakeClock clock(common::testing::T0());
  auto merger = merger::NewMerger(clock);
  auto rx = std::make_shared<merger::SourceConfig>();
  rx->ID = "rx";
  merger->AddSource(*rx);
  auto decoder = modes::NewDecoder();
  // The velocity comes before any altitude here, and alt_geom is still expected, so the difference
  // has to be kept until a position brings the altitude. The first byte 0x20 is type code 4 with
  // category 0, which counts as a category (A0) and gives the key.
  const std::vector<Bytes> frames = {
      Squitter(kICAO, {0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0}),  // identification, KLM1023
      Status(2, 0, 10, 3, 1, 0, 2, 2),
      Squitter(kICAO,
               ME({{1, 5, 29}, {6, 7, 1}, {10, 20, 1126}, {21, 29, 267}, {30, 30, 1}, {31, 39, 128}, {47, 48, 3}})),
      Squitter(kICAO, ME({{1, 5, 19},
                          {6, 8, 1},
                          {11, 13, 2},
                          {15, 24, 10},
                          {26, 35, 160},
                          {36, 36, 1},
                          {38, 46, 14},
                          {50, 56, 41}})),
      kEven,
      kOdd,
  };
  for (const Bytes& f : frames) {
    auto rec = decoder->Decode(f);
    ASSERT_TRUE(rec.ok());
    merger->UpdateAircraft("rx", std::move(*rec), -10, common::testing::T0());
  }
  std::string body;
  {
    common::JsonWriter w(body);
    WriteReadsbAircraft(w, merger->GetAircraft(), clock.Now(), 0);
  }
  // Copied, not bound to a reference: the parsed document is a temporary that is gone at the end
  // of this statement.
  const ordered_json a = ordered_json::parse(body)["aircraft"][0];
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  // The whole list is compared, so a key that is added, dropped or moved fails. Fields these
  // frames do not carry, such as ias, geom_rate or nav_altitude_fms, have no place checked here.
  EXPECT_EQ(keys, (std::vector<std::string>{"hex",
                                            "type",
                                            "flight",
                                            "alt_baro",
                                            "alt_geom",
                                            "gs",
                                            "track",
                                            "baro_rate",
                                            "category",
                                            "nav_qnh",
                                            "nav_altitude_mcp",
                                            "nav_heading",
                                            "nav_modes",
                                            "lat",
                                            "lon",
                                            "nic",
                                            "rc",
                                            "seen_pos",
                                            "version",
                                            "nic_baro",
                                            "nac_p",
                                            "nac_v",
                                            "sil",
                                            "sil_type",
                                            "gva",
                                            "sda",
                                            "seen",
                                            "messages",
                                            "rssi"}))
      << a.dump();
}

// An empty supplement means it was never heard, which is not the same as false. Likewise an empty
// `want` means the NIC stays open, while NicRc{0, 0} is a known result of zero.
struct NicCase {
  int typeCode;
  int version;  // -1: no operational status
  std::optional<bool> a, b, c;
  std::optional<NicRc> want;
};

// aircraft.json's aircraft after `frames` from one receiver, 100 ms apart.
ordered_json AircraftJsonOf(const std::vector<Bytes>& frames) {
  common::testing::FakeClock clock(common::testing::T0());
  auto merger = merger::NewMerger(clock);
  merger->AddSource({.ID = "rx"});
  auto decoder = modes::NewDecoder();
  common::Time at = common::testing::T0();
  for (const Bytes& f : frames) {
    auto rec = decoder->Decode(f);
    // A fatal gtest assertion needs a void function, so a frame that does not decode gives a null
    // json instead. Its size is 0, and the caller's check for one aircraft fails.
    if (!rec.ok()) return {};
    merger->UpdateAircraft("rx", std::move(*rec), -10, at);
    at = at.Add(std::chrono::milliseconds(100));
  }
  clock.Set(at);
  std::string body;
  {
    common::JsonWriter w(body);
    WriteReadsbAircraft(w, merger->GetAircraft(), clock.Now(), 0);
  }
  return ordered_json::parse(body)["aircraft"];
}

// Every category an identification can carry, through the decoder's words,
// shows its readsb code: new words in the decoder that the readsb form does
// not know would leave "category" out.
TEST(ReadsbFieldsTable, EveryCategoryOfTheDecoderShowsItsReadsbCode) {
  // Rows are type codes 1 to 4, so set D comes first and set A last; columns are the category.
  // Repeated codes are categories that share one word in the decoder: type code 2 with category 6
  // is expected as C4, not C6.
  const char* kCodes[4][8] = {
      {"D0", "D0", "D0", "D0", "D0", "D0", "D0", "D0"},
      {"C0", "C1", "C0", "C3", "C4", "C4", "C4", "C4"},  // 2: none, 4..7 ground obstructions
      {"B0", "B1", "B2", "B3", "B4", "B0", "B6", "B7"},  // 5: none
      {"A0", "A1", "A2", "A3", "A4", "A5", "A6", "A7"},
  };
  for (uint64_t tc = 1; tc <= 4; ++tc) {
    for (uint64_t category = 0; category < 8; ++category) {
      SCOPED_TRACE(::testing::Message() << "type code " << tc << " category " << category);
      // The callsign is the six-bit code for a space, 0x20, eight times over, so the category is
      // what varies between frames.
      const Bytes ident = Squitter(kICAO, ME({{1, 5, tc}, {6, 8, category}, {9, 56, 0x820820820820}}));  // "        "
      const ordered_json aircraft = AircraftJsonOf({ident, ident});  // heard twice: listed
      ASSERT_EQ(aircraft.size(), 1u) << aircraft.dump();
      // value() falls back to "" when the key is missing, so a word without a code shows up as a
      // failed comparison and not as an exception.
      EXPECT_EQ(aircraft[0].value("category", ""), kCodes[tc - 1][category]) << aircraft[0].dump();
    }
  }
}

// Covers surface codes 5 to 8, airborne codes 9 to 18 and 20 to 22, and 0 for no position. With
// version 2, type code 11 needs A and B to agree: both set give NIC 9, both clear NIC 8, a mix
// nothing. With version 1, A alone decides. For type code 13 the NIC is 6 in each known case and
// the supplements just choose the radius. Radii are rounded up: 0.1 NM is 185.2 m and becomes 186.
TEST(ReadsbFieldsTable, NicAndRcFollowTheStandardsTable) {
  const std::vector<NicCase> cases = {
      {9, -1, {}, {}, {}, NicRc{11, 8}},          {10, -1, {}, {}, {}, NicRc{10, 25}},
      {11, 2, true, true, {}, NicRc{9, 75}},      {11, 2, false, false, {}, NicRc{8, 186}},
      {11, 2, true, false, {}, std::nullopt},     {11, -1, {}, {}, {}, std::nullopt},
      {11, 1, true, {}, {}, NicRc{9, 75}},        {12, -1, {}, {}, {}, NicRc{7, 371}},
      {13, 2, false, true, {}, NicRc{6, 556}},    {13, 2, false, false, {}, NicRc{6, 926}},
      {13, 2, true, true, {}, NicRc{6, 1112}},    {13, 2, true, false, {}, std::nullopt},
      {13, 1, false, {}, {}, NicRc{6, 926}},      {14, -1, {}, {}, {}, NicRc{5, 1852}},
      {15, -1, {}, {}, {}, NicRc{4, 3704}},       {16, 2, true, true, {}, NicRc{3, 7408}},
      {16, 2, false, false, {}, NicRc{2, 14816}}, {17, -1, {}, {}, {}, NicRc{1, 37040}},
      {18, -1, {}, {}, {}, NicRc{0, 0}},          {20, -1, {}, {}, {}, NicRc{11, 8}},
      {21, -1, {}, {}, {}, NicRc{10, 25}},        {22, -1, {}, {}, {}, NicRc{0, 0}},
      {5, -1, {}, {}, {}, NicRc{11, 8}},          {6, -1, {}, {}, {}, NicRc{10, 25}},
      {7, 2, true, {}, false, NicRc{9, 75}},      {7, 2, false, {}, false, NicRc{8, 186}},
      {7, 2, true, {}, true, std::nullopt},       {8, 2, true, {}, true, NicRc{7, 371}},
      {8, 2, true, {}, false, NicRc{6, 556}},     {8, 2, false, {}, true, NicRc{6, 1112}},
      {8, 2, false, {}, false, NicRc{0, 0}},      {8, 1, true, {}, {}, std::nullopt},
      {0, 2, true, true, true, std::nullopt},
  };
  for (const NicCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "TC" << c.typeCode << " v" << c.version);
    // The fields are set directly, without decoder or merger, so combinations that are awkward to
    // send as frames can be tried too.
    modes::Aircraft a;
    a.Extended.PositionTypeCode = static_cast<uint8_t>(c.typeCode);
    // A version of -1 leaves the field untouched, as for an aircraft that sent no operational
    // status; 0 would be a version that was heard.
    if (c.version >= 0) a.Extended.Version = static_cast<uint8_t>(c.version);
    a.Extended.NICA = c.a;
    a.Extended.NICB = c.b;
    a.Extended.NICC = c.c;
    const std::optional<NicRc> got = readsbNicRc(a);
    // This has to be fatal: if only `got` held a value, the lines below would read an empty
    // `want`.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->nic, c.want->nic);
      EXPECT_EQ(got->rc, c.want->rc);
    }
  }
}

}  // namespace
}  // namespace corvane::server
