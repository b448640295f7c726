#include "internal/server/readsb.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace corvane::server {
namespace {

struct Word {
  std::string_view words;
  std::string_view code;
};

// The decoder's category words, by type code (D: 1, C: 2, B: 3, A: 4) and
// category number.
constexpr Word kCategories[] = {
    {"Reserved", "D0"},
    {"Surface Vehicle", "C0"},
    {"Surface Emergency Vehicle", "C1"},
    {"Surface Service Vehicle", "C3"},
    {"Ground Obstruction", "C4"},
    {"Light Aircraft", "B0"},
    {"Glider/Sailplane", "B1"},
    {"Lighter-than-Air", "B2"},
    {"Parachutist/Skydiver", "B3"},
    {"Ultralight/Hang-glider", "B4"},
    {"UAV", "B6"},
    {"Space Vehicle", "B7"},
    {"Aircraft", "A0"},
    {"Light < 7000kg", "A1"},
    {"Medium 7000-34000kg", "A2"},
    {"Medium 34000-136000kg", "A3"},
    {"High Vortex Large", "A4"},
    {"Heavy > 136000kg", "A5"},
    {"High Performance", "A6"},
    {"Rotorcraft", "A7"},
};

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

double seconds(common::Duration d) { return std::chrono::duration<double>(d).count(); }
double round1(double v) { return std::round(v * 10) / 10; }
double round6(double v) { return std::round(v * 1e6) / 1e6; }

// The best receiver's level.
double bestLevel(const merger::AircraftState& s) {
  double best = -999;
  for (const auto& [id, data] : s.Sources) best = std::max(best, data.SignalLevel);
  return best;
}

void writeAircraft(common::JsonWriter& w, uint32_t icao, const merger::AircraftState& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const modes::Aircraft& a = s.Aircraft;
  w.BeginObject();
  char hex[6];
  for (int i = 0; i < 6; ++i) hex[i] = kHex[(icao >> (20 - 4 * i)) & 0xF];
  w.PlainKey("hex");
  w.String({hex, 6});

  if (a.Callsign.find_first_not_of(' ') != std::string::npos) {
    std::string flight = a.Callsign.substr(0, 8);
    flight.resize(8, ' ');
    w.PlainKey("flight");
    w.String(flight);
  }
  if (a.OnGround) {
    w.PlainKey("alt_baro");
    w.String("ground");
  } else if (a.Altitude != 0 || a.BaroAltitude != 0) {
    w.PlainKey("alt_baro");
    w.Int(a.Altitude != 0 ? a.Altitude : a.BaroAltitude);
  }
  if (a.GroundSpeed != 0) {
    w.PlainKey("gs");
    w.Int(a.GroundSpeed);
  }
  if (a.Track != 0) {
    w.PlainKey("track");
    w.Int(a.Track);
  }
  if (a.VerticalRate != 0) {
    w.PlainKey("baro_rate");
    w.Int(a.VerticalRate);
  }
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
  if (a.Latitude != 0 && a.Longitude != 0) {
    w.PlainKey("lat");
    w.Double(round6(a.Latitude));
    w.PlainKey("lon");
    w.Double(round6(a.Longitude));
    // Age of the latest position report, whichever receiver sent it.
    double seenPos = s.Age;
    if (!s.PositionHistory.empty()) seenPos += seconds(s.LastUpdate.Since(s.PositionHistory.back().Time));
    w.PlainKey("seen_pos");
    w.Double(round1(std::max(seenPos, 0.0)));
  }
  w.PlainKey("seen");
  w.Double(round1(std::max(s.Age, 0.0)));
  w.PlainKey("messages");
  w.Int(s.TotalMessages);
  if (!s.Sources.empty()) {
    w.PlainKey("rssi");
    w.Double(round1(bestLevel(s)));
  }
  w.EndObject();
}

}  // namespace

double readsbSeconds(const common::Time& t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.wall.time_since_epoch()).count();
  return static_cast<double>(ms) / 1000;
}

std::string_view readsbCategory(std::string_view words) { return lookup(kCategories, words); }

std::string_view readsbEmergency(std::string_view words) { return lookup(kEmergencies, words); }

bool readsbListed(const merger::AircraftState& state) {
  return state.TotalMessages >= 2 || (state.Aircraft.Latitude != 0 && state.Aircraft.Longitude != 0);
}

void WriteReadsbAircraft(common::JsonWriter& w, const merger::AircraftMap& aircraft, const common::Time& now,
                         uint64_t messages) {
  std::vector<std::pair<uint32_t, const merger::AircraftState*>> listed;
  listed.reserve(aircraft.size());
  for (const auto& [icao, state] : aircraft) {
    if (readsbListed(state)) listed.emplace_back(icao, &state);
  }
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
