/*
 * Writes aircraft and receiver details as JSON with readsb's field names and code words.
 * WriteReadsbAircraft filters the map with readsbListed, sorts what is left by address and hands
 * each record to writeAircraft. The lookup helpers return an empty view or nullopt when nothing
 * fits, and the writer then omits the key. No state is kept between calls, but the sorted list
 * points into the caller's map, which must not change until writing is done.
 */
#include "internal/server/readsb.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

#include "internal/common/strings.h"
#include "internal/modes/category.h"

namespace corvane::server {
namespace {

struct Word {
  std::string_view words;
  std::string_view code;
};

// "None" has a code of its own, so a reported absence of emergency is written, while unknown words
// are omitted.
constexpr Word kEmergencies[] = {
    {"None", "none"},
    {"General Emergency", "general"},
    {"Lifeguard/Medical", "lifeguard"},
    {"Minimum Fuel", "minfuel"},
    {"No Communications", "nordo"},
    {"Unlawful Interference", "unlawful"},
    {"Downed Aircraft", "downed"},
};

template <size_t N>
std::string_view lookup(const Word (&table)[N], std::string_view words) {
  for (const Word& w : table) {
    if (w.words == words) return w.code;
  }
  return {};
}

// Indexed by the numeric value of AddressType, so the order must follow the enum. The assertion
// below catches a changed count but not a swapped order. The first entry is empty, which leaves
// the type out of the output.
constexpr std::string_view kTypes[] = {
    "",       "adsb_icao",  "adsb_icao_nt", "adsr_icao",  "tisb_icao",
    "mode_s", "adsb_other", "adsr_other",   "tisb_other", "tisb_trackfile",
};
static_assert(std::size(kTypes) == static_cast<size_t>(modes::AddressType::kTisbTrackfile) + 1);

// nav_modes words in readsb's order.
constexpr std::pair<uint8_t, std::string_view> kNavModes[] = {
    {modes::kNavAutopilot, "autopilot"}, {modes::kNavVNAV, "vnav"}, {modes::kNavAltHold, "althold"},
    {modes::kNavApproach, "approach"},   {modes::kNavLNAV, "lnav"}, {modes::kNavTCAS, "tcas"},
};

std::string_view silType(modes::SILType t) {
  switch (t) {
    case modes::SILType::kPerHour: return "perhour";
    case modes::SILType::kPerSample: return "persample";
    default: return "unknown";
  }
}

double seconds(common::Duration d) { return std::chrono::duration<double>(d).count(); }
// Halves round away from zero: 1013.25 becomes 1013.3.
double round1(double v) { return std::round(v * 10) / 10; }
double round6(double v) { return std::round(v * 1e6) / 1e6; }

// Writes the key whenever a value is present, even 0. The plain integer fields of the record
// differ: there 0 stands for no value and is omitted.
template <typename T>
void optionalInt(common::JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  w.PlainKey(key);
  w.Int(static_cast<int64_t>(*v));
}

void optionalDouble1(common::JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  if (!v) return;
  w.PlainKey(key);
  w.Double(round1(*v));
}

void writeAircraft(common::JsonWriter& w, uint32_t icao, const merger::AircraftState& s) {
  const modes::Aircraft& a = s.Aircraft;
  w.BeginObject();
  char digits[12];
  // The mask keeps the 24 bits of an address, which is at most six digits.
  const size_t n = common::FormatICAOInto(digits, icao & 0xFFFFFF, common::HexCase::kLower);
  w.PlainKey("hex");
  if (readsbNonICAO(a.Extended.Type)) {
    // Room for the tilde, which marks an address that is not an ICAO one, and six digits; there is
    // no terminator, so the length is passed along.
    char hex[7] = {'~'};
    std::copy_n(digits, n, hex + 1);
    w.String({hex, n + 1});
  } else {
    w.String({digits, n});
  }
  if (std::string_view type = readsbType(a.Extended.Type); !type.empty()) {
    w.PlainKey("type");
    w.String(type);
  }

  // A callsign of blanks only is omitted. Others are cut or padded to eight characters, so "BAW12"
  // gets three trailing blanks.
  if (a.Callsign.find_first_not_of(' ') != std::string::npos) {
    std::string flight = a.Callsign.substr(0, 8);
    flight.resize(8, ' ');
    w.PlainKey("flight");
    w.String(flight);
  }
  // Falls back to the second altitude when the first is 0. On the ground the word replaces the
  // number, whatever the altitude.
  const int64_t baro = a.Altitude != 0 ? a.Altitude : a.BaroAltitude;
  if (a.OnGround) {
    w.PlainKey("alt_baro");
    w.String("ground");
  } else if (baro != 0) {
    w.PlainKey("alt_baro");
    w.Int(baro);
  }
  // Geometric: as sent, or the barometric altitude plus the difference that
  // velocity messages carry.
  if (a.GeomAltitude != 0) {
    w.PlainKey("alt_geom");
    // A barometric 35000 with a difference of 450 gives 35450. It needs a real base, so an unknown
    // altitude or an aircraft on the ground gets none.
    w.Int(a.GeomAltitude);
  } else if (a.Extended.GeomDelta && baro != 0 && !a.OnGround) {
    w.PlainKey("alt_geom");
    w.Int(baro + *a.Extended.GeomDelta);
  }
  if (a.GroundSpeed != 0) {
    w.PlainKey("gs");
    w.Int(a.GroundSpeed);
  }
  optionalInt(w, "ias", a.Extended.IAS);
  optionalInt(w, "tas", a.Extended.TAS);
  if (a.Track != 0) {
    w.PlainKey("track");
    w.Int(a.Track);
  }
  optionalDouble1(w, "mag_heading", a.Extended.MagHeading);
  if (a.Extended.BaroRate) {
    optionalInt(w, "baro_rate", a.Extended.BaroRate);
  } else if (!a.Extended.GeomRate && a.VerticalRate != 0) {
    // A record that does not say its rate's source.
    w.PlainKey("baro_rate");
    w.Int(a.VerticalRate);
  }
  optionalInt(w, "geom_rate", a.Extended.GeomRate);
  if (!a.Squawk.empty()) {
    w.PlainKey("squawk");
    w.String(a.Squawk);
  }
  if (std::string_view e = readsbEmergency(a.Emergency); !e.empty()) {
    w.PlainKey("emergency");
    w.String(e);
  }
  if (std::string_view c = readsbCategory(a.Category); !c.empty()) {
    w.PlainKey("category");
    w.String(c);
  }
  optionalDouble1(w, "nav_qnh", a.Extended.NavQNH);
  optionalInt(w, "nav_altitude_mcp", a.Extended.NavAltitudeMCP);
  optionalInt(w, "nav_altitude_fms", a.Extended.NavAltitudeFMS);
  optionalDouble1(w, "nav_heading", a.Extended.NavHeading);
  // Present but with no bits set gives an empty array, which differs from the key being absent.
  if (a.Extended.NavModes) {
    w.PlainKey("nav_modes");
    w.BeginArray();
    for (const auto& [bit, word] : kNavModes) {
      if (*a.Extended.NavModes & bit) w.String(word);
    }
    w.EndArray();
  }
  if (a.HasPosition()) {
    w.PlainKey("lat");
    w.Double(round6(a.Latitude));
    w.PlainKey("lon");
    w.Double(round6(a.Longitude));
    if (std::optional<NicRc> nr = readsbNicRc(a)) {
      w.PlainKey("nic");
      w.Int(nr->nic);
      // A radius of 0 means unknown, so only the nic is written then.
      if (nr->rc > 0) {
        w.PlainKey("rc");
        w.Int(nr->rc);
      }
    }
    // Age of the position shown.
    double seenPos = s.Age;
    // Age runs from the last update, which may have carried no position, so the gap between the
    // two is added: an Age of 2 and a position 5.5 s older give 7.5.
    if (!s.PositionTime.IsZero()) seenPos += seconds(s.LastUpdate.Since(s.PositionTime));
    w.PlainKey("seen_pos");
    w.Double(round1(std::max(seenPos, 0.0)));
  }
  optionalInt(w, "version", a.Extended.Version);
  optionalInt(w, "nic_baro", a.Extended.NICBaro);
  optionalInt(w, "nac_p", a.Extended.ReportedNACp);
  optionalInt(w, "nac_v", a.Extended.ReportedNACv);
  optionalInt(w, "sil", a.Extended.ReportedSIL);
  if (a.Extended.SILBasis) {
    w.PlainKey("sil_type");
    w.String(silType(*a.Extended.SILBasis));
  }
  optionalInt(w, "gva", a.Extended.GVA);
  optionalInt(w, "sda", a.Extended.SDA);
  w.PlainKey("seen");
  // A negative age, as from a clock set back, is written as 0.
  w.Double(round1(std::max(s.Age, 0.0)));
  w.PlainKey("messages");
  w.Int(s.TotalMessages);
  if (!s.Sources.empty()) {
    w.PlainKey("rssi");
    w.Double(round1(s.BestSignalLevel()));
  }
  w.EndObject();
}

}  // namespace

// Cuts to whole milliseconds first, so the number has at most three decimals.
double readsbSeconds(const common::Time& t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.wall.time_since_epoch()).count();
  return static_cast<double>(ms) / 1000;
}

std::string_view readsbCategory(std::string_view words) {
  for (const modes::EmitterCategory& c : modes::kEmitterCategories) {
    if (c.words == words) return c.readsb;
  }
  return {};
}

// A value beyond the table gives an empty view instead of reading past its end.
std::string_view readsbType(modes::AddressType type) {
  const auto i = static_cast<size_t>(type);
  return i < std::size(kTypes) ? kTypes[i] : std::string_view{};
}

bool readsbNonICAO(modes::AddressType type) {
  using modes::AddressType;
  return type == AddressType::kAdsbOther || type == AddressType::kAdsrOther || type == AddressType::kTisbOther ||
         type == AddressType::kTisbTrackfile;
}

// Derives the integrity category and containment radius from the position's type code, using the
// supplement bits where one code covers several radii. Returns nullopt when the bits needed are
// missing or their combination is undefined; that differs from NicRc{0, 0}, which says the radius
// is unknown.
std::optional<NicRc> readsbNicRc(const modes::Aircraft& a) {
  // Radii of the standard's table in metres, rounded up as readsb writes them.
  constexpr int k7_5m = 8, k25m = 25, k75m = 75, k0_1nm = 186, k0_2nm = 371, k0_3nm = 556, k0_5nm = 926, k0_6nm = 1112,
                k1nm = 1852, k2nm = 3704, k4nm = 7408, k8nm = 14816, k20nm = 37040;
  // Supplements: version 2 has two per position kind, version 1 only A.
  const int version = a.Extended.Version.value_or(-1);
  const bool surface = a.Extended.PositionTypeCode >= 5 && a.Extended.PositionTypeCode <= 8;
  // For versions other than 1 and 2 the second supplement stays unset, so known is false and the
  // codes that need both give nullopt.
  std::optional<bool> A = a.Extended.NICA, other;
  if (version == 2) {
    other = surface ? a.Extended.NICC : a.Extended.NICB;
  } else if (version == 1) {
    // The copy makes both bits equal, so the sa != sb checks below never reject a version 1
    // aircraft.
    other = A;  // one supplement for both places
  }
  const bool known = A.has_value() && other.has_value();
  const bool sa = A.value_or(false), sb = other.value_or(false);
  switch (a.Extended.PositionTypeCode) {
    case 5:
    case 9:
    case 20: return NicRc{11, k7_5m};
    case 6:
    case 10:
    case 21: return NicRc{10, k25m};
    case 7:
      if (!A) return std::nullopt;
      // In version 2 a missing C counts as set, so the result is withheld unless C is known to be
      // clear.
      if (version == 2 && a.Extended.NICC.value_or(true)) return std::nullopt;  // C set: undefined
      return sa ? NicRc{9, k75m} : NicRc{8, k0_1nm};
    case 8:
      // On the surface sb is supplement C. Both bits give 371 m, A alone 556 m and C alone 1112 m;
      // with neither the radius is unknown.
      if (version != 2 || !known) return std::nullopt;
      if (sa && sb) return NicRc{7, k0_2nm};
      if (sa) return NicRc{6, k0_3nm};
      if (sb) return NicRc{6, k0_6nm};
      return NicRc{0, 0};
    case 11:
      if (!known || sa != sb) return std::nullopt;
      return sa ? NicRc{9, k75m} : NicRc{8, k0_1nm};
    case 12: return NicRc{7, k0_2nm};
    case 13:
      if (!known) return std::nullopt;
      // Three radii share nic 6, so only rc tells them apart: B alone gives 556 m, neither 926 m
      // and both 1112 m. A alone is undefined.
      if (version == 2) {
        if (!sa && sb) return NicRc{6, k0_3nm};
        if (!sa && !sb) return NicRc{6, k0_5nm};
        if (sa && sb) return NicRc{6, k0_6nm};
        return std::nullopt;
      }
      return sa ? NicRc{6, k0_6nm} : NicRc{6, k0_5nm};
    case 14: return NicRc{5, k1nm};
    case 15: return NicRc{4, k2nm};
    case 16:
      if (!known || sa != sb) return std::nullopt;
      return sa ? NicRc{3, k4nm} : NicRc{2, k8nm};
    case 17: return NicRc{1, k20nm};
    case 18:
    case 22: return NicRc{0, 0};
    default: return std::nullopt;
  }
}

std::string_view readsbEmergency(std::string_view words) { return lookup(kEmergencies, words); }

// An aircraft heard once without a position is held back, since a single message may be a decoding
// error.
bool readsbListed(const merger::AircraftState& state) {
  return state.TotalMessages >= 2 || state.Aircraft.HasPosition();
}

void WriteReadsbAircraft(common::JsonWriter& w, const merger::AircraftMap& aircraft, const common::Time& now,
                         uint64_t messages) {
  // Holds pointers so that the states are not copied for sorting.
  std::vector<std::pair<uint32_t, const merger::AircraftState*>> listed;
  listed.reserve(aircraft.size());
  for (const auto& [icao, state] : aircraft) {
    if (readsbListed(state)) listed.emplace_back(icao, &state);
  }
  // Sorting by address gives the same order on each call, whatever order the map yields.
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  w.BeginObject();
  w.PlainKey("now");
  w.Double(readsbSeconds(now));
  w.PlainKey("messages");
  w.Uint(messages);
  w.PlainKey("aircraft");
  w.BeginArray();
  for (const auto& [icao, state] : listed) writeAircraft(w, icao, *state);
  w.EndArray();
  w.EndObject();
}

// The coordinates are written as given, without the six-decimal rounding used for aircraft. A
// history of 0 tells clients that there are no past snapshots to load.
void WriteReadsbReceiver(common::JsonWriter& w, double latitude, double longitude, std::string_view version) {
  w.BeginObject();
  w.PlainKey("refresh");
  w.Int(kReadsbRefreshMillis);
  w.PlainKey("history");
  w.Int(0);
  w.PlainKey("lat");
  w.Double(latitude);
  w.PlainKey("lon");
  w.Double(longitude);
  w.PlainKey("version");
  w.String(version);
  w.EndObject();
}

}  // namespace corvane::server
