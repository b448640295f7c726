// LeanStream: the lean form of the picture and the changes between two
// pictures, for the WebSocket clients that ask for corvane.lean.v1.
//
// Each Advance takes the snapshots of one second, makes them the current
// picture and returns the "aircraft_update" text that turns the previous
// picture into it, and on request the new picture whole as "initial_data". An aircraft's lean object is its full JSON
// form without the four histories and with "trail": its recent positions as [unix_ms, lat, lon, altitude or null,
// source_id].
//
//   LeanStream lean(isAircraftUseful);
//   auto built = lean.Advance(aircraft, sources, stats, unixNow(), /*initial=*/newcomers);
//   // built->update to the clients that have the previous picture,
//   // built->initial to the ones that join now.
//
// Or aircraft by aircraft, with no snapshot of the store in between:
//   lean.Begin(unixNow(), newcomers);
//   merger.ForEachAircraft([&](uint32_t icao, const AircraftState& s, const History<PositionPoint>& positions) {
//     lean.Add(icao, s, positions);
//   });
//   auto built = lean.Finish(sources, stats);
//
// Not thread-safe: one task owns it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/merger/types.h"

namespace corvane::merger {

// A trail holds the points of the last two minutes, and never more than a
// position history does.
inline constexpr int64_t kTrailSeconds = 120;
inline constexpr size_t kTrailLimit = 500;

class LeanStream {
 public:
  using Keep = std::function<bool(const AircraftState&)>;
  explicit LeanStream(Keep keep) : keep_(std::move(keep)) {}

  struct Built {
    std::string update;   // "aircraft_update": the changes from the previous picture
    std::string initial;  // "initial_data" of the new picture, when asked for
  };
  // Makes the snapshots the current picture (seq one higher) and writes the
  // changes from the previous one, and with `initial` the new picture whole.
  // Nothing when a number in the picture has no JSON form; the picture then
  // stays as it was. After construction or Reset every aircraft is new.
  std::optional<Built> Advance(const AircraftMap& aircraft, std::vector<Source> sources, const Statistics& stats,
                               int64_t timestamp, bool initial);

  // Advance in steps: Begin, Add for each aircraft in any order (each one's
  // state and position history need live only for its call), then Finish.
  void Begin(int64_t timestamp, bool initial);
  void Add(uint32_t icao, const AircraftState& state, const History<PositionPoint>& positions);
  std::optional<Built> Finish(std::vector<Source> sources, const Statistics& stats);

  uint64_t seq() const { return seq_; }
  // Forgets the picture (its memory goes back); seq keeps counting.
  void Reset();

  // Members of a lean aircraft object besides "trail".
  static constexpr size_t kMembers = 33;

 private:
  struct Plane {
    uint32_t icao = 0;
    char key[12];
    int key_len = 0;
    // Member i is text[at[i], at[i + 1]) with its key, after a comma for i > 0.
    std::array<uint32_t, kMembers + 1> at;
    uint64_t positions = 0;  // position points appended up to this picture
  };

  // A plane of the picture being built, with its trails written as Add saw
  // them: from the previous picture's last point on, and whole when a
  // newcomer needs it (the same text for a new plane).
  struct Next {
    Plane plane;
    bool known = false;  // in the previous picture
    uint32_t trail_at = 0, trail_end = 0, whole_at = 0, whole_end = 0;
  };

  Keep keep_;
  uint64_t seq_ = 0;
  // Between Begin and Finish.
  int64_t timestamp_ = 0;
  bool initial_ = false;
  bool ok_ = true;
  std::vector<Next> next_;
  std::string next_text_;  // the members of next_'s planes, in the order added
  std::string trails_;     // next_'s trails

  std::string text_;           // every plane's members, one plane after the other
  std::vector<Plane> planes_;  // ascending key text
  std::string sources_;
  std::string stats_;
};

}  // namespace corvane::merger
