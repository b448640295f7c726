// OriginConfig: the reference point of the map, as the configuration gives
// it and /api/origin serves it.
#pragma once

#include <string>

namespace corvane::server {

struct OriginConfig {
  double Latitude = 0;   // degrees
  double Longitude = 0;  // degrees
  std::string Name{};    // may be empty
  friend bool operator==(const OriginConfig&, const OriginConfig&) = default;
};

}  // namespace corvane::server
