// The push messages of /ws: an envelope {"type", "timestamp", "data"} whose
// data is {"aircraft", "sources", "stats"}, the aircraft being those with a
// position (isAircraftUseful), keyed "%06X" in ascending order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/json_writer.h"
#include "internal/merger/types.h"

namespace corvane::server {

inline constexpr std::string_view kInitialData = "initial_data";
inline constexpr std::string_view kAircraftUpdate = "aircraft_update";

// The content of both message types, as views of the snapshots it is
// written from. Aircraft without a position are left out when it is written.
struct AircraftUpdate {
  const merger::AircraftMap& Aircraft;
  const std::vector<merger::Source>& Sources;
  const merger::Statistics& Stats;
};

struct WebSocketMessage {
  std::string_view Type;
  int64_t Timestamp;  // Unix seconds
  AircraftUpdate Data;
};

// Check the writer's ok() afterwards: a NaN or infinite number makes the
// text unusable.
void WriteJSON(common::JsonWriter& w, const WebSocketMessage& m);

}  // namespace corvane::server
