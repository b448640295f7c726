// Decode of single frames: one table of payloads and the records they give,
// checked in both decoder forms, and the frames that must be refused.
#include "internal/modes/decoder.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/modes/test_frames.h"

namespace corvane::modes {
namespace {

using testing::AllCall;
using testing::Bytes;
using testing::Hex;
using testing::Squitter;
using testing::Surveillance;
using testing::Velocity;

// One row of the table. The payload is the whole frame with its parity, and want is the whole
// record: a field the row leaves out keeps its default and is still compared, so a row also says
// what must not be decoded. The exceptions are the fields that ExpectRecord masks.
struct DecodeCase {
  const char* name;
  Bytes payload;
  Aircraft want;
};

// Compares whole records; the floating fields within a rounding error. Which
// flags a record carries is checked by its own table (decoder_flags_test).
void ExpectRecord(const Aircraft& got, const Aircraft& want) {
  EXPECT_NEAR(got.Latitude, want.Latitude, 1e-9);
  EXPECT_NEAR(got.Longitude, want.Longitude, 1e-9);
  // Scaled values need the tolerance: a setting such as 1012.8 is not exact in binary, and the
  // decoder's arithmetic may end on a neighbouring value.
  EXPECT_NEAR(got.BaroSetting, want.BaroSetting, 1e-9);
  EXPECT_NEAR(got.SelectedHeading, want.SelectedHeading, 1e-9);
  // The fields already compared with a tolerance are overwritten in a copy, so that the exact
  // comparison at the end judges only the remaining ones.
  Aircraft g = got;
  g.Latitude = want.Latitude;
  g.Longitude = want.Longitude;
  g.BaroSetting = want.BaroSetting;
  g.SelectedHeading = want.SelectedHeading;
  g.Extended = want.Extended;  // checked by squitter_status_test
  // Only the two marks that say whether a flag is known are masked. OnGround, Alert and SPI
  // themselves still count, which is why the surface rows have to set OnGround.
  g.GroundKnown = want.GroundKnown;
  g.StatusKnown = want.StatusKnown;
  EXPECT_EQ(g, want);
}

// An aircraft status squitter: type code 28 fills the top five bits of the first byte and the
// subtype the low three, and the state sits in the top three bits of the second. Emergency(1, 5)
// starts with E1 A0. Arguments above 7 would spill into the type code or be cut off.
Bytes Emergency(uint32_t subtype, uint32_t state) {
  return Squitter(0xABCDEF,
                  {static_cast<uint8_t>((28 << 3) | subtype), static_cast<uint8_t>(state << 5), 0, 0, 0, 0, 0});
}

// A target state squitter from its raw fields, 11 bits of altitude and 9 of pressure, packed
// without a gap across three bytes. For 1126 and 267 these are 46 68 58. The rows show the
// scaling: a raw n gives (n - 1) * 32 feet, so 1126 is 36000, and a raw p gives 800 + (p - 1) *
// 0.8, so 267 is 1012.8. Raw zero means no value in either field.
Bytes TargetState(uint32_t alt11, uint32_t baro9) {
  return Squitter(0xABCDEF,
                  {0xEA, static_cast<uint8_t>(alt11 >> 4), static_cast<uint8_t>(((alt11 & 0xF) << 4) | (baro9 >> 5)),
                   static_cast<uint8_t>((baro9 & 0x1F) << 3), 0, 0, 0});
}

// An identification squitter whose type code and category vary while the callsign stays fixed, so
// the rows built with it differ only in the expected Category. The category must stay below 8, as
// it shares its byte with the type code.
Bytes Ident(uint32_t tc, uint32_t cat) {
  // "TEST1234": T=20 E=5 S=19 T=20 1=49 2=50 3=51 4=52.
  return Squitter(0xABCDEF, {static_cast<uint8_t>((tc << 3) | cat), 0x50, 0x54, 0xD4, 0xC7, 0x2C, 0xF4});
}

// Speeds and rates in Velocity are raw field values, one above what they mean, with zero for no
// value: ns = 101 is 100 knots, and vr = 11 is 10 steps of 64, or 640 feet per minute. A row with
// ew = 0 therefore expects neither speed nor track, while ew = 1 is a real zero component.
Bytes VelocityFrame(const Velocity& v) { return Squitter(0xABCDEF, testing::VelocityME(v)); }

// A surface position with raw movement and track. Track counts 128ths of a circle, so 64 is 180
// degrees, and it must be ignored when trackValid is false. The position bits are the same in each
// frame and no row expects a latitude or longitude from them.
Bytes SurfaceFrame(uint32_t movement, bool trackValid, uint32_t track) {
  return Squitter(0xABCDEF, testing::SurfaceME(6, movement, trackValid, track, false, 1000, 2000));
}

const std::vector<DecodeCase>& Cases() {
  // Built on the first call and kept for the rest of the run, so the returned reference and the
  // rows in it stay valid for the caller.
  static const std::vector<DecodeCase> cases = {
      // Surveillance replies (recorded); the address comes out of the parity.
      {"DF0 short air-air", Hex("02E1941026BC90"), {.ICAO24 = 0x780C5D}},
      {"DF4 altitude 25ft", Hex("20000510F4F4B2"), {.ICAO24 = 0x4249B5, .Altitude = 7000}},
      {"DF5 identity", Hex("282018154A9D59"), {.ICAO24 = 0x400159, .Squawk = "1017"}},
      {"DF11 all-call", Hex("5F4001594B0FBB"), {.ICAO24 = 0x400159}},
      {"DF11 interrogator code 32", Hex("5D4242E56FACDF"), {.ICAO24 = 0x4242E5}},
      {"DF16 long air-air", Hex("80A18498902583B6A913421BF699"), {.ICAO24 = 0x504DD9}},
      {"DF20 Comm-B altitude", Hex("A00015B7C26E1370AA00005DD34A"), {.ICAO24 = 0x4D010D, .Altitude = 33975}},
      {"DF20 Gillham FL180", Hex("A0000E22000000000000004D6959"), {.ICAO24 = 0x48D849, .Altitude = 18000}},
      {"DF20 Gillham 3000ft", Hex("A00004A000000000000005563173"), {.ICAO24 = 0x4AB2C6, .Altitude = 3000}},
      {"DF21 Comm-B identity", Hex("A8000D9FA55A032DBFFC000D8123"), {.ICAO24 = 0x406674, .Squawk = "5667"}},
      // Surveillance replies (built).
      {"DF4 N=1560", Surveillance(4, testing::QAltitudeCode(1560), 0x3C6DD1), {.ICAO24 = 0x3C6DD1, .Altitude = 38000}},
      {"DF4 N=0", Surveillance(4, testing::QAltitudeCode(0), 0x112233), {.ICAO24 = 0x112233, .Altitude = -1000}},
      {"DF5 7700",
       Surveillance(5, testing::IdentityCode(7, 7, 0, 0), 0x112233),
       {.ICAO24 = 0x112233, .Squawk = "7700"}},
      {"DF5 1200",
       Surveillance(5, testing::IdentityCode(1, 2, 0, 0), 0x112233),
       {.ICAO24 = 0x112233, .Squawk = "1200"}},
      {"DF21 0123",
       Surveillance(21, testing::IdentityCode(0, 1, 2, 3), 0x445566),
       {.ICAO24 = 0x445566, .Squawk = "0123"}},
      // Identification: callsigns and emitter categories.
      {"TC4 cat0 KLM1023",
       Hex("8D4840D6202CC371C32CE0576098"),
       {.ICAO24 = 0x4840D6, .Callsign = "KLM1023 ", .Category = "Aircraft"}},
      {"TC4 cat0 EZY85MH",
       Hex("8D406B902015A678D4D220AA4BDA"),
       {.ICAO24 = 0x406B90, .Callsign = "EZY85MH ", .Category = "Aircraft"}},
      {"TC4 cat2 N464T",
       Hex("8DA5AA20223B4DB4520820A5BDAD"),
       {.ICAO24 = 0xA5AA20, .Callsign = "N464T   ", .Category = "Medium 7000-34000kg"}},
      {"TC4 cat3 DAL2136",
       Hex("8DAB276023101332C73DA0504B6E"),
       {.ICAO24 = 0xAB2760, .Callsign = "DAL2136 ", .Category = "Medium 34000-136000kg"}},
      {"TC4 cat5 AAR542",
       Hex("8D71BE34250414B5D32820B938B8"),
       {.ICAO24 = 0x71BE34, .Callsign = "AAR542  ", .Category = "Heavy > 136000kg"}},
      {"TC1 reserved", Ident(1, 3), {.ICAO24 = 0xABCDEF, .Callsign = "TEST1234", .Category = "Reserved"}},
      {"TC2 cat6", Ident(2, 6), {.ICAO24 = 0xABCDEF, .Callsign = "TEST1234", .Category = "Ground Obstruction"}},
      {"TC3 cat5", Ident(3, 5), {.ICAO24 = 0xABCDEF, .Callsign = "TEST1234", .Category = "Light Aircraft"}},
      {"TC3 cat1", Ident(3, 1), {.ICAO24 = 0xABCDEF, .Callsign = "TEST1234", .Category = "Glider/Sailplane"}},
      {"callsign invalid codes",
       Squitter(0xABCDEF, {0x20, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF}),
       {.ICAO24 = 0xABCDEF, .Callsign = "########", .Category = "Aircraft"}},
      {"DF18 identification",
       Squitter(0xABCDEF, {0x22, 0x50, 0x54, 0xD4, 0xC7, 0x2C, 0xF4}, 0x90),
       {.ICAO24 = 0xABCDEF, .Callsign = "TEST1234", .Category = "Medium 7000-34000kg"}},
      // Airborne positions alone: altitude only.
      {"TC11 odd 35975ft", Hex("8D406B9058B975870B738754F480"), {.ICAO24 = 0x406B90, .Altitude = 35975}},
      {"TC11 even 38000ft", Hex("8D40621D58C382D690C8AC2863A7"), {.ICAO24 = 0x40621D, .Altitude = 38000}},
      {"TC12 DF17 CA7", Hex("8F400159601333CE391BB63E0D42"), {.ICAO24 = 0x400159, .Altitude = 2675}},
      {"TC18", Hex("8D42426390B517652BB9F9FC4214"), {.ICAO24 = 0x424263, .Altitude = 35025}},
      {"TC20 GNSS",
       Squitter(0xABCDEF, testing::AirborneME(20, 0xC38, false, 5, 5)),
       {.ICAO24 = 0xABCDEF, .Altitude = 38000}},
      {"TC9 altitude 0", Squitter(0xABCDEF, testing::AirborneME(9, 0, false, 5, 5)), {.ICAO24 = 0xABCDEF}},
      // Surface positions (no reference: no position).
      {"TC7 recorded", Hex("8CA426E0381964D3DE133A0F86AC"), {.ICAO24 = 0xA426E0, .Track = 62, .OnGround = true}},
      {"surface movement 1", SurfaceFrame(1, false, 0), {.ICAO24 = 0xABCDEF, .OnGround = true}},
      {"surface movement 124", SurfaceFrame(124, false, 0), {.ICAO24 = 0xABCDEF, .GroundSpeed = 175, .OnGround = true}},
      {"surface movement 20", SurfaceFrame(20, false, 0), {.ICAO24 = 0xABCDEF, .GroundSpeed = 6, .OnGround = true}},
      {"surface movement 125", SurfaceFrame(125, false, 0), {.ICAO24 = 0xABCDEF, .OnGround = true}},
      {"surface track 64", SurfaceFrame(0, true, 64), {.ICAO24 = 0xABCDEF, .Track = 180, .OnGround = true}},
      {"surface track status clear", SurfaceFrame(0, false, 64), {.ICAO24 = 0xABCDEF, .OnGround = true}},
      // Airborne velocity (recorded), every sign combination.
      {"velocity east north climb",
       Hex("8DA6F2B799102C3130441F8A1E66"),
       {.ICAO24 = 0xA6F2B7, .VerticalRate = 1024, .GroundSpeed = 394, .Track = 6, .NACv = 2}},
      {"velocity west north",
       Hex("8D406B909945DE10000405999BE4"),
       {.ICAO24 = 0x406B90, .GroundSpeed = 494, .Track = 285}},
      {"velocity east south",
       Hex("8D42460C99004BB3A00400AC8B64"),
       {.ICAO24 = 0x42460C, .GroundSpeed = 419, .Track = 170}},
      {"velocity west south descent",
       Hex("8D4CAAAE990536834879AD557E40"),
       {.ICAO24 = 0x4CAAAE, .VerticalRate = -1856, .GroundSpeed = 310, .Track = 265}},
      {"velocity descent NACv 2",
       Hex("8FA5AA209910390EF83482144B2E"),
       {.ICAO24 = 0xA5AA20, .VerticalRate = -768, .GroundSpeed = 131, .Track = 25, .NACv = 2}},
      {"velocity 159kt 183deg",
       Hex("8D485020994409940838175B284F"),
       {.ICAO24 = 0x485020, .VerticalRate = -832, .GroundSpeed = 159, .Track = 183}},
      // Airborne velocity (built).
      {"velocity north", VelocityFrame({.ew = 1, .ns = 101}), {.ICAO24 = 0xABCDEF, .GroundSpeed = 100}},
      {"velocity south",
       VelocityFrame({.ew = 1, .south = true, .ns = 101}),
       {.ICAO24 = 0xABCDEF, .GroundSpeed = 100, .Track = 180}},
      {"velocity west",
       VelocityFrame({.west = true, .ew = 101, .ns = 1}),
       {.ICAO24 = 0xABCDEF, .GroundSpeed = 100, .Track = 270}},
      {"velocity speed cap",
       VelocityFrame({.ew = 1000, .ns = 1000}),
       {.ICAO24 = 0xABCDEF, .GroundSpeed = 600, .Track = 45}},
      {"velocity subtype 2 unscaled",
       VelocityFrame({.subtype = 2, .nacv = 3, .ew = 11, .ns = 1}),
       {.ICAO24 = 0xABCDEF, .GroundSpeed = 10, .Track = 90, .NACv = 3}},
      {"velocity no east-west",
       VelocityFrame({.ew = 0, .ns = 101, .vr = 11}),
       {.ICAO24 = 0xABCDEF, .VerticalRate = 640}},
      {"vertical rate raw 1", VelocityFrame({.ew = 1, .ns = 1, .down = true, .vr = 1}), {.ICAO24 = 0xABCDEF}},
      {"vertical rate raw 2 down",
       VelocityFrame({.ew = 1, .ns = 1, .down = true, .vr = 2}),
       {.ICAO24 = 0xABCDEF, .VerticalRate = -64}},
      {"subtype 3 airspeed",
       VelocityFrame({.subtype = 3, .nacv = 1, .ew = 500, .ns = 500, .vr = 3}),
       {.ICAO24 = 0xABCDEF, .VerticalRate = 128, .NACv = 1}},
      // Aircraft status, target state, operational status.
      {"TC28 recorded None", Hex("8DADA526E10E2700000000909293"), {.ICAO24 = 0xADA526, .Emergency = "None"}},
      {"TC28 general", Emergency(1, 1), {.ICAO24 = 0xABCDEF, .Emergency = "General Emergency"}},
      {"TC28 medical", Emergency(1, 2), {.ICAO24 = 0xABCDEF, .Emergency = "Lifeguard/Medical"}},
      {"TC28 fuel", Emergency(1, 3), {.ICAO24 = 0xABCDEF, .Emergency = "Minimum Fuel"}},
      {"TC28 nordo", Emergency(1, 4), {.ICAO24 = 0xABCDEF, .Emergency = "No Communications"}},
      {"TC28 unlawful", Emergency(1, 5), {.ICAO24 = 0xABCDEF, .Emergency = "Unlawful Interference"}},
      {"TC28 downed", Emergency(1, 6), {.ICAO24 = 0xABCDEF, .Emergency = "Downed Aircraft"}},
      {"TC28 state 7", Emergency(1, 7), {.ICAO24 = 0xABCDEF}},
      {"TC28 subtype 2", Emergency(2, 5), {.ICAO24 = 0xABCDEF}},
      {"TC29 recorded",
       Hex("8DADA526EA2D086FC55C085E782E"),
       {.ICAO24 = 0xADA526, .SelectedAltitude = 23008, .BaroSetting = 1014.4}},
      {"TC29 n=1 p=1", TargetState(1, 1), {.ICAO24 = 0xABCDEF, .BaroSetting = 800.0}},
      {"TC29 n=0 p=0", TargetState(0, 0), {.ICAO24 = 0xABCDEF}},
      {"TC29 n=1126 p=267",
       TargetState(1126, 267),
       {.ICAO24 = 0xABCDEF, .SelectedAltitude = 36000, .BaroSetting = 1012.8}},
      {"TC31 airborne recorded", Hex("8DAB2760F8230006004AB84A4446"), {.ICAO24 = 0xAB2760, .NACp = 10, .SIL = 3}},
      {"TC31 surface recorded (capability 4: on the ground)",
       Hex("8CA2A7C4F9002202834A38303EAB"),
       {.ICAO24 = 0xA2A7C4, .OnGround = true, .NACp = 10, .SIL = 3}},
      {"TC31 built", Squitter(0xABCDEF, {0xF8, 0, 0, 0, 0, 0x9A, 0x3B}), {.ICAO24 = 0xABCDEF, .NACp = 10, .SIL = 3}},
      // Type codes that carry nothing decoded.
      {"TC0", Squitter(0xABCDEF, {0x00, 1, 2, 3, 4, 5, 6}), {.ICAO24 = 0xABCDEF}},
      {"TC23", Squitter(0xABCDEF, {23 << 3, 1, 2, 3, 4, 5, 6}), {.ICAO24 = 0xABCDEF}},
      {"TC24", Squitter(0xABCDEF, {24 << 3, 1, 2, 3, 4, 5, 6}), {.ICAO24 = 0xABCDEF}},
      {"TC27", Squitter(0xABCDEF, {27 << 3, 1, 2, 3, 4, 5, 6}), {.ICAO24 = 0xABCDEF}},
      {"TC30", Squitter(0xABCDEF, {30 << 3, 1, 2, 3, 4, 5, 6}), {.ICAO24 = 0xABCDEF}},
  };
  return cases;
}

// Runs each row through a new decoder in each form. Nothing carries over between rows, so a
// position frame never finds an earlier one to pair with and yields its altitude alone.
TEST(DecodeTable, BothForms) {
  for (const DecodeCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    for (bool dump : {false, true}) {
      SCOPED_TRACE(dump ? "dump form" : "server form");
      // Declared before the decoder, which holds a pointer to it, so that it is destroyed after
      // the decoder.
      std::ostringstream console;
      auto d = dump ? NewDecoder(0.0, 0.0) : NewDecoder();
      d->SetConsole(&console);
      // The all-call makes the row's address a verified one. Without it the DF0, 4, 5, 16, 20 and
      // 21 rows would be refused, since their address is only recovered from the parity. The
      // formats that carry their address in the clear do not need it.
      ASSERT_TRUE(d->Decode(AllCall(c.want.ICAO24)).ok());
      auto got = d->Decode(c.payload);
      // Stops the test on a refusal, because the next line dereferences the result.
      ASSERT_TRUE(got.ok()) << got.error().message();
      ExpectRecord(*got, c.want);
      // Neither form may print while decoding; this covers the all-call as well as the row's
      // frame.
      EXPECT_EQ(console.str(), "");
    }
  }
}

// A frame to be refused and the exact message expected from each form, so a change of wording in
// the decoder's errors has to be repeated here.
struct RejectCase {
  const char* name;
  Bytes payload;
  const char* serverError;  // nullptr: the server's decoder accepts it
  // Must be set in every row: the loop compares it without a null check.
  const char* dumpError;
};

// A 14-byte frame with the given first byte and a clean parity.
Bytes WithParityLong(uint8_t first) { return testing::WithParity({first, 0x48, 0x40, 0xD6, 1, 2, 3, 4, 5, 6, 7}); }

// Inverts the masked bits of one byte. The frame is taken by value, so the caller's copy stays
// intact and can serve several rows. The index is not checked and must lie inside the frame.
Bytes Flip(Bytes b, size_t byte, uint8_t mask) {
  b[byte] ^= mask;
  return b;
}

// The rows also fix which fault is named when several could be. Six bytes starting with 8D are too
// short as a message, not as a squitter, so the overall length is judged before the format. The
// long DF11 frame has a clean parity, which leaves its length as the only ground for refusal.
TEST(DecodeErrors, LengthAndParity) {
  const Bytes good = Hex("8D4840D6202CC371C32CE0576098");
  // An all-call's parity may carry a small interrogator code, so not every changed parity bit is
  // an error. The row below flips a bit in the first of the three parity bytes, worth 65536, which
  // puts the code far beyond 127.
  const Bytes df11 = Hex("5F4001594B0FBB");
  const char* kCRC = "invalid CRC - corrupted message";
  const std::vector<RejectCase> cases = {
      {"empty", {}, "message too short: 0 bytes", "message too short: 0 bytes"},
      {"Mode A/C", Hex("1234"), "message too short: 2 bytes", "message too short: 2 bytes"},
      {"six bytes", Hex("8D4840D6202C"), "message too short: 6 bytes", "message too short: 6 bytes"},
      {"DF17 short frame", testing::WithParity(Hex("8D4840D6")), "extended squitter too short: 7 bytes",
       "extended squitter too short: 7 bytes"},
      {"DF17 flipped bit", Flip(good, 6, 0x10), kCRC, kCRC},
      {"DF17 flipped parity", Flip(good, 13, 0x01), kCRC, kCRC},
      {"DF18 flipped bit", Flip(Squitter(0xABCDEF, {0x22, 1, 2, 3, 4, 5, 6}, 0x90), 8, 0x01), kCRC, kCRC},
      {"DF11 code beyond 127", Flip(df11, 4, 0x01), kCRC, kCRC},
      {"DF24", Hex("C0112233445566778899AABBCCDD"), "unknown downlink format: 24", "unknown downlink format: 24"},
      {"DF19", Hex("98112233445566778899AABBCCDD"), "unknown downlink format: 19", "unknown downlink format: 19"},
      {"DF11 in a long frame", WithParityLong(0x5D), "wrong length for downlink format 11",
       "wrong length for downlink format 11"},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = NewDecoder()->Decode(c.payload);
    if (c.serverError) {
      ASSERT_FALSE(server.ok());
      EXPECT_EQ(server.error().message(), c.serverError);
    } else {
      ASSERT_TRUE(server.ok()) << server.error().message();
      // A row accepted here must carry its address in the clear in bytes 1 to 3: 48 40 D6 reads as
      // 0x4840D6.
      EXPECT_EQ(server->ICAO24, (uint32_t{c.payload[1]} << 16) | (uint32_t{c.payload[2]} << 8) | c.payload[3]);
    }
    // The dump form has no accepting case: it must refuse each row.
    auto dump = NewDecoder(0.0, 0.0)->Decode(c.payload);
    ASSERT_FALSE(dump.ok());
    EXPECT_EQ(dump.error().message(), c.dumpError);
  }
}

TEST(DecodeErrors, AddressParityFormatsNeedAVerifiedAddress) {
  // A DF4 decodes once its address has been heard in a checked frame; the
  // same reply corrupted names another address and is refused in both forms.
  const Bytes df4 = Hex("20000510F4F4B2");
  for (bool dump : {false, true}) {
    auto d = dump ? NewDecoder(0.0, 0.0) : NewDecoder();
    // The first attempt must fail even though the frame is intact. Its address is whatever the
    // parity works out to, so damage looks just like another aircraft until that address has been
    // confirmed.
    auto before = d->Decode(df4);
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error().message(), "unverified address: not heard in a frame with a checked parity within 60 s");
    ASSERT_TRUE(d->Decode(AllCall(0x4249B5)).ok());
    // The same bytes again; only the all-call in between can have changed the answer.
    auto got = d->Decode(df4);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->ICAO24, 0x4249B5u);
    EXPECT_EQ(got->Altitude, 7000);
    // Byte 5 is the middle parity byte, so the flip goes straight into the recovered address:
    // 0x4249B5 becomes 0x4209B5, which no frame has confirmed.
    EXPECT_FALSE(d->Decode(Flip(df4, 5, 0x40)).ok());
  }
}

TEST(DecodeErrors, InputUnchanged) {
  const Bytes frame = Hex("8D40621D58C382D690C8AC2863A7");
  // Not const, so a decoder that altered the caller's buffer while checking the parity or reading
  // fields would show up in the comparison.
  Bytes copy = frame;
  auto d = NewDecoder();
  ASSERT_TRUE(d->Decode(copy).ok());
  EXPECT_EQ(copy, frame);
}

// The overload for received messages must give the same result as the bare bytes; this is the
// KLM1023 frame from the table.
TEST(DecodeMessage, UsesPayloadOfMessage) {
  beast::Message msg;
  msg.Type = beast::kTypeModeSLong;
  msg.Data = beast::Payload(Hex("8D4840D6202CC371C32CE0576098"));
  // The receive time is the clock by which verified addresses age, so a message should carry a
  // real one.
  msg.ReceivedAt = common::Time::Now();
  auto got = NewDecoder()->Decode(msg);
  ASSERT_TRUE(got.ok());
  // The trailing space belongs to the value: callsigns keep all eight characters and are not
  // trimmed.
  EXPECT_EQ(got->Callsign, "KLM1023 ");
}

}  // namespace
}  // namespace corvane::modes
