// Parsing of feedsim's list-valued and numeric options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/result.h"
#include "internal/sim/geo.h"

namespace corvane::sim {

// "51.47,-0.46".
common::Result<LatLon> ParseLatLon(std::string_view text);
// "host:port,host:port"; at least one.
common::Result<std::vector<std::string>> ParseListen(std::string_view text);
// "lat,lon;lat,lon"; empty text gives an empty list.
common::Result<std::vector<LatLon>> ParseReceivers(std::string_view text);
// A finite number within [lo, hi].
common::Result<double> ParseNumber(std::string_view name, std::string_view text, double lo, double hi);

// `count` receiver sites: the origin itself for one, otherwise evenly around
// a circle of 30 km about it.
std::vector<LatLon> DefaultReceivers(LatLon origin, size_t count);

}  // namespace corvane::sim
