/*
 * Draws the identities of a simulated fleet from the caller's random generator. For each index
 * MakeFleet picks a kind, then a callsign and an address block that suit it, then an address
 * inside that block, and finally the transponder fields. Two sets hold what has been given out,
 * and a duplicate is drawn again. Results depend on the order of the draws, so adding, removing or
 * moving one changes the fleet that a given seed produces.
 */
#include "internal/sim/fleet.h"

#include <array>
#include <set>
#include <string>

#include <fmt/format.h>

namespace corvane::sim {
namespace {

struct Operator {
  const char* prefix;
  uint32_t icao_base;  // national address block of its registry
};

constexpr std::array<Operator, 12> kAirlines{{
    {"BAW", 0x400000},
    {"EZY", 0x400000},
    {"VIR", 0x400000},
    {"RYR", 0x4C0000},
    {"DLH", 0x3C0000},
    {"AFR", 0x380000},
    {"KLM", 0x480000},
    {"IBE", 0x340000},
    {"UAE", 0x896000},
    {"AAL", 0xA00000},
    {"SAS", 0x460000},
    {"SWR", 0x4B0000},
}};

double Uniform(std::mt19937_64& rng, double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng); }
int UniformInt(std::mt19937_64& rng, int lo, int hi) { return std::uniform_int_distribution<>(lo, hi)(rng); }

// Bounds are octal literals, so each value reads as four octal digits. The range ends below 07000,
// the code MakeFleet gives to light aircraft and rotorcraft.
uint16_t RandomSquawk(std::mt19937_64& rng) {
  for (;;) {
    const uint16_t s = static_cast<uint16_t>(UniformInt(rng, 01000, 06777));
    if (s != 01200 && s != 02000) return s;
  }
}

std::string Registration(std::mt19937_64& rng) {
  std::string r = "G";
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>('A' + UniformInt(rng, 0, 25)));
  return r;
}

// The share of each kind in a fleet of `count`; a few are on the ground.
FlightKind PickKind(int index, int count, std::mt19937_64& rng) {
  // Fleets under 5 have nothing on the ground, 5 to 31 have one, and 100 have 100 / 16 = 6.
  const int ground = count >= 5 ? std::max(1, count / 16) : 0;
  // The lowest indexes are the ground ones. In a fleet of 100, indexes 0 to 4 are aircraft and 5
  // is the vehicle; in a fleet of 20 the single ground entry is the vehicle.
  if (index < ground)
    return (count >= 20 && index == ground - 1) ? FlightKind::kGroundVehicle : FlightKind::kGroundAircraft;
  // Cumulative thresholds: 10% light, 3% rotorcraft, 15% heavy and the remaining 72% airliners. A
  // draw of 0.20 gives a heavy.
  const double u = Uniform(rng, 0, 1);
  if (u < 0.10) return FlightKind::kLight;
  if (u < 0.13) return FlightKind::kRotorcraft;
  if (u < 0.28) return FlightKind::kHeavy;
  return FlightKind::kAirliner;
}

}  // namespace

std::vector<Identity> MakeFleet(int count, std::mt19937_64& rng) {
  std::vector<Identity> fleet;
  std::set<uint32_t> addresses;
  std::set<std::string> callsigns;
  for (int i = 0; i < count; ++i) {
    Identity id;
    id.kind = PickKind(i, count, rng);
    // Stays in force for kinds without an operator: light aircraft, rotorcraft and ground
    // vehicles.
    uint32_t block = 0x400000;
    std::string callsign;
    do {
      switch (id.kind) {
        case FlightKind::kLight:
        case FlightKind::kRotorcraft: callsign = Registration(rng); break;
        case FlightKind::kGroundVehicle: callsign = fmt::format("TUG{:02}", UniformInt(rng, 1, 99)); break;
        default: {
          const Operator& op = kAirlines[UniformInt(rng, 0, kAirlines.size() - 1)];
          // Set in the same pass as the callsign, so a redraw that picks another operator also
          // switches the block.
          block = op.icao_base;
          callsign = fmt::format("{}{}", op.prefix, UniformInt(rng, 1, 9899));
          if (UniformInt(rng, 0, 5) == 0) callsign.push_back(static_cast<char>('A' + UniformInt(rng, 0, 25)));
        }
      }
    } while (!callsigns.insert(callsign).second);
    id.callsign = callsign;
    do {
      // Block 0x400000 gives 0x400100 to 0x43FFFF. Several operators share a block, so the set
      // check below is what makes addresses unique.
      id.icao = block + static_cast<uint32_t>(UniformInt(rng, 0x100, 0x3FFFF));
    } while (!addresses.insert(id.icao).second);
    switch (id.kind) {
      case FlightKind::kAirliner: id.type_code = 4, id.category = UniformInt(rng, 0, 3) == 0 ? 2 : 3; break;
      case FlightKind::kHeavy: id.type_code = 4, id.category = 5; break;
      case FlightKind::kLight: id.type_code = 4, id.category = 1; break;
      case FlightKind::kRotorcraft: id.type_code = 4, id.category = 7; break;
      case FlightKind::kGroundAircraft: id.type_code = 4, id.category = 3; break;
      // Category has meaning only together with type_code: ground aircraft also use 3, and the
      // type code tells them apart.
      case FlightKind::kGroundVehicle: id.type_code = 2, id.category = 3; break;
    }
    id.squawk = (id.kind == FlightKind::kLight || id.kind == FlightKind::kRotorcraft) ? 07000 : RandomSquawk(rng);
    id.nac_p = static_cast<uint8_t>(UniformInt(rng, 8, 11));
    id.nac_v = static_cast<uint8_t>(UniformInt(rng, 1, 2));
    id.sil = 3;
    id.tx_power = Uniform(rng, 0.5, 2.0);
    fleet.push_back(std::move(id));
  }
  return fleet;
}

}  // namespace corvane::sim
