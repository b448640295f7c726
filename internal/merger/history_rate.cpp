// Histories and update rates: run inside UpdateAircraft's write lock.
#include <chrono>

#include "internal/merger/merger.h"
#include "internal/merger/store_changed.h"

namespace corvane::merger {

void Merger::updateHistories(AircraftState& state, const modes::Aircraft& aircraft, SourceName sourceID, double signal,
                             int signalByte, const common::Time& timestamp) {
  // Values come from the record itself: a position the merge did not take
  // still leaves its point. Only a history just appended to can be over the
  // limit, so the others' headers are left untouched.
  const WallTime at = timestamp.wall;
  if (aircraft.HasPosition()) {
    state.PositionHistory.push_back(
        PositionPoint{at, aircraft.Latitude, aircraft.Longitude, static_cast<int32_t>(aircraft.Altitude), sourceID});
    state.PositionHistory.trim(history_limit_);
  }
  if (signal != 0) {
    // The byte's level, bit for bit, is the point the codec would pack.
    if (signalByte >= 0 && SameValue(beast::Message::SignalLevel(static_cast<uint8_t>(signalByte)), signal)) {
      state.SignalHistory.push_back_packed(PackedSignalPoint{at, sourceID, static_cast<uint8_t>(signalByte), false});
    } else {
      state.SignalHistory.push_back(SignalPoint{at, signal, sourceID});
    }
    state.SignalHistory.trim(history_limit_);
  }
  if (aircraft.Altitude != 0) {
    state.AltitudeHistory.push_back(
        AltitudePoint{at, static_cast<int32_t>(aircraft.Altitude), static_cast<int32_t>(aircraft.VerticalRate)});
    state.AltitudeHistory.trim(history_limit_);
  }
  if (aircraft.GroundSpeed != 0) {
    state.SpeedHistory.push_back(
        SpeedPoint{at, static_cast<int32_t>(aircraft.GroundSpeed), static_cast<int32_t>(aircraft.Track)});
    state.SpeedHistory.trim(history_limit_);
  }
}

void Merger::updateUpdateRate(Entry& entry, const common::Time& timestamp) {
  auto& updates = entry.metric.updates;
  // The same count over span, over at most the newest kUpdateWindowLimit:
  // the oldest goes before the newest comes, so the ring never grows past them.
  if (updates.size() == kUpdateWindowLimit) updates.pop_front();
  updates.push_back(timestamp.steady);
  const auto cutoff = timestamp.steady - kUpdateWindow;
  while (!updates.empty() && updates.front() < cutoff) updates.pop_front();
  if (updates.size() < 2) return;
  // The span in seconds is above zero exactly when its ticks are: test those,
  // and the division need not be waited for.
  const auto ticks = timestamp.steady - updates.front();
  if (ticks <= common::Duration::zero()) return;
  const double span = std::chrono::duration<double>(ticks).count();
  entry.state.UpdateRate = static_cast<double>(updates.size()) / span;
}

}  // namespace corvane::merger
