// JSON forms of the merger's records, written into a JsonWriter.
//
// Keys come in field order; maps are written with their keys in ascending
// byte order. Check JsonWriter::ok() after writing: a NaN or infinite float
// anywhere makes the whole body unusable.
#pragma once

#include <functional>

#include "internal/common/json_writer.h"
#include "internal/merger/types.h"

namespace corvane::merger {

void WriteJSON(common::JsonWriter& w, const AircraftState& s);
// Called with i before member i of an aircraft object, and once more after
// the last one.
using MemberMark = std::function<void(int)>;
// The members of the state's object without its braces; without `histories`
// the four history arrays are left out.
void WriteStateMembers(common::JsonWriter& w, const AircraftState& s, bool histories, const MemberMark& mark);
void WriteJSON(common::JsonWriter& w, const SourceData& d);
void WriteJSON(common::JsonWriter& w, const Source& s);
void WriteJSON(common::JsonWriter& w, const PositionPoint& p);
void WriteJSON(common::JsonWriter& w, const SignalPoint& p);
void WriteJSON(common::JsonWriter& w, const AltitudePoint& p);
void WriteJSON(common::JsonWriter& w, const SpeedPoint& p);
// {"active_sources", "aircraft_by_sources", "total_aircraft", "total_messages"}.
void WriteJSON(common::JsonWriter& w, const Statistics& s);
// An array of sources, in the order given.
void WriteJSON(common::JsonWriter& w, const std::vector<Source>& sources);
// An object keyed by ICAO address as "%06X", in ascending key order.
void WriteJSON(common::JsonWriter& w, const AircraftMap& m);
// The same, keeping only the states for which `keep` is true.
void WriteJSON(common::JsonWriter& w, const AircraftMap& m, const std::function<bool(const AircraftState&)>& keep);

}  // namespace corvane::merger
