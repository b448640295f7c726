// The fleet of a simulated sky: stable addresses, callsigns, categories and
// squawks drawn from a seeded generator.
#pragma once

#include <random>
#include <vector>

#include "internal/sim/aircraft.h"

namespace corvane::sim {

// `count` distinct identities; the same seed gives the same fleet.
std::vector<Identity> MakeFleet(int count, std::mt19937_64& rng);

}  // namespace corvane::sim
