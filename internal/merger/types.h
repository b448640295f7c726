// Records of the aircraft store: merged states, per-source reception data,
// registered receivers, history points and statistics.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/beast/message.h"
#include "internal/common/time.h"
#include "internal/merger/history.h"
#include "internal/merger/source_map.h"
#include "internal/merger/source_config.h"
#include "internal/merger/source_name.h"
#include "internal/modes/aircraft.h"

namespace corvane::merger {

// What one source knows about one aircraft.
struct SourceData {
  std::string SourceID;
  double SignalLevel = 0;  // dBFS of the latest record from this source
  int64_t Messages = 0;
  common::Time LastSeen;
  double Distance = 0;  // km from the receiver to its latest positioned record
  double Bearing = 0;   // degrees
  double UpdateRate = 0;
  common::Time LastPosition;  // this source's latest positioned record of the aircraft
};

// A registered receiver as the merger reports it: its configuration, fixed
// at registration, and the live counters the merger keeps for it (changed
// only under the merger's sources lock).
struct Source : SourceConfig {
  Source() = default;
  explicit Source(SourceConfig config) : SourceConfig(std::move(config)) {}

  bool Active = false;
  common::Time LastSeen;
  int64_t Messages = 0;
  int64_t Aircraft = 0;
};

// History points are many (500 of each kind per aircraft): they keep only
// what their JSON form shows, in as few bytes as that allows. Times are the
// wall-clock reading of the receive time; ages and spans use the state's own
// times, which carry both clocks.
using WallTime = common::WallClock::time_point;

struct PositionPoint {
  WallTime Time;
  double Latitude = 0;
  double Longitude = 0;
  // The record's altitude, 0 when it had none: the lean trail shows it. Not
  // part of the point's JSON form.
  int32_t Altitude = 0;
  SourceName Source;
};

struct SignalPoint {
  WallTime Time;
  double Signal = 0;
  SourceName Source;
};

// A signal point keeps the receiver's signal byte when its level is that
// byte's, exactly; any other level stays whole beside the chunk.
struct PackedSignalPoint {
  WallTime Time;
  SourceName Source;
  uint8_t Byte = 0;
  bool Whole = false;
};

template <>
struct PointCodec<SignalPoint> {
  using Packed = PackedSignalPoint;
  using Side = double;
  static bool Pack(const SignalPoint& p, Packed& out, Side& side) {
    out.Time = p.Time;
    out.Source = p.Source;
    const std::optional<uint8_t> byte = beast::Message::SignalByte(p.Signal);
    out.Byte = byte.value_or(0);
    out.Whole = !byte;
    side = p.Signal;
    return out.Whole;
  }
  static SignalPoint Unpack(const Packed& p, const Side* side) {
    return SignalPoint{p.Time, p.Whole ? *side : beast::Message::SignalLevel(p.Byte), p.Source};
  }
};

// Altitudes, rates, speeds and tracks as the decoder gives them all fit 32
// bits.
struct AltitudePoint {
  WallTime Time;
  int32_t Altitude = 0;
  int32_t VRate = 0;
};

struct SpeedPoint {
  WallTime Time;
  int32_t GroundSpeed = 0;
  int32_t Track = 0;
};

// A time as two 32-bit halves, so a packed point needs no 8-byte alignment.
struct SplitTime {
  uint32_t Low = 0;
  uint32_t High = 0;

  static SplitTime Of(WallTime t) {
    const auto n = static_cast<uint64_t>(t.time_since_epoch().count());
    return SplitTime{static_cast<uint32_t>(n), static_cast<uint32_t>(n >> 32)};
  }
  WallTime Get() const {
    return WallTime(WallTime::duration(static_cast<WallTime::rep>((uint64_t{High} << 32) | Low)));
  }
};

// Packed points keep altitudes, rates, speeds and tracks in 16 bits when
// they fit (altitudes in steps of 25 ft, as the decoder gives them); a point
// with other values stays whole beside the chunk, marked by kWhole in its
// first such value.
namespace packed {
inline constexpr int16_t kWhole = INT16_MIN;
inline bool Fits(int64_t v) { return v > kWhole && v <= INT16_MAX; }
}  // namespace packed

// A double as two 32-bit halves, bit for bit.
struct SplitDouble {
  std::array<uint32_t, 2> Halves{};

  static SplitDouble Of(double v) { return SplitDouble{std::bit_cast<std::array<uint32_t, 2>>(v)}; }
  double Get() const { return std::bit_cast<double>(Halves); }
};

// A position point in 28 bytes: its altitude in 16 bits when it fits, or
// the whole point beside the chunk.
struct PackedPositionPoint {
  SplitTime Time;
  SplitDouble Latitude;
  SplitDouble Longitude;
  int16_t Altitude25 = 0;  // altitude / 25
  SourceName Source;
};

template <>
struct PointCodec<PositionPoint> {
  using Packed = PackedPositionPoint;
  using Side = PositionPoint;
  static bool Pack(const PositionPoint& p, Packed& out, Side& side) {
    out.Time = SplitTime::Of(p.Time);
    out.Latitude = SplitDouble::Of(p.Latitude);
    out.Longitude = SplitDouble::Of(p.Longitude);
    out.Source = p.Source;
    if (p.Altitude % 25 == 0 && packed::Fits(p.Altitude / 25)) {
      out.Altitude25 = static_cast<int16_t>(p.Altitude / 25);
      return false;
    }
    out.Altitude25 = packed::kWhole;
    side = p;
    return true;
  }
  static PositionPoint Unpack(const Packed& p, const Side* side) {
    if (p.Altitude25 == packed::kWhole) return *side;
    return PositionPoint{p.Time.Get(), p.Latitude.Get(), p.Longitude.Get(), p.Altitude25 * 25, p.Source};
  }
};

struct PackedAltitudePoint {
  SplitTime Time;
  int16_t Altitude25 = 0;  // altitude / 25
  int16_t VRate = 0;
};

template <>
struct PointCodec<AltitudePoint> {
  using Packed = PackedAltitudePoint;
  using Side = AltitudePoint;
  static bool Pack(const AltitudePoint& p, Packed& out, Side& side) {
    out.Time = SplitTime::Of(p.Time);
    if (p.Altitude % 25 == 0 && packed::Fits(p.Altitude / 25) && packed::Fits(p.VRate)) {
      out.Altitude25 = static_cast<int16_t>(p.Altitude / 25);
      out.VRate = static_cast<int16_t>(p.VRate);
      return false;
    }
    out.Altitude25 = packed::kWhole;
    side = p;
    return true;
  }
  static AltitudePoint Unpack(const Packed& p, const Side* side) {
    if (p.Altitude25 == packed::kWhole) return *side;
    return AltitudePoint{p.Time.Get(), p.Altitude25 * 25, p.VRate};
  }
};

struct PackedSpeedPoint {
  SplitTime Time;
  int16_t GroundSpeed = 0;
  int16_t Track = 0;
};

template <>
struct PointCodec<SpeedPoint> {
  using Packed = PackedSpeedPoint;
  using Side = SpeedPoint;
  static bool Pack(const SpeedPoint& p, Packed& out, Side& side) {
    out.Time = SplitTime::Of(p.Time);
    if (packed::Fits(p.GroundSpeed) && packed::Fits(p.Track)) {
      out.GroundSpeed = static_cast<int16_t>(p.GroundSpeed);
      out.Track = static_cast<int16_t>(p.Track);
      return false;
    }
    out.GroundSpeed = packed::kWhole;
    side = p;
    return true;
  }
  static SpeedPoint Unpack(const Packed& p, const Side* side) {
    if (p.GroundSpeed == packed::kWhole) return *side;
    return SpeedPoint{p.Time.Get(), p.GroundSpeed, p.Track};
  }
};

// Source identifier -> reception data, ordered by key bytes.
using SourceMap = FlatStringMap<SourceData>;

// The merged state of one aircraft.
// What every record writes (the times, counts and histories) lies together,
// on as few cache lines as it can: with several receivers each of those lines
// moves between the writers' cores.
struct AircraftState {
  modes::Aircraft Aircraft;
  SourceMap Sources;
  common::Time FirstSeen;
  common::Time LastUpdate;
  int64_t TotalMessages = 0;
  History<PositionPoint> PositionHistory;
  History<SignalPoint> SignalHistory;
  History<AltitudePoint> AltitudeHistory;
  History<SpeedPoint> SpeedHistory;
  common::Time PositionTime;  // when the position shown was received
  double UpdateRate = 0;      // records per second over the last 30 s
  std::string PositionSource;
  double Distance = 0;  // snapshot only: nearest receiver's distance
  double Bearing = 0;   // snapshot only
  double Age = 0;       // snapshot only: seconds since LastUpdate
  std::optional<std::vector<std::string>> MLATSources;

  // The highest SignalLevel among the sources; -999 when none is above it.
  double BestSignalLevel() const {
    double best = -999;
    for (const auto& [id, data] : Sources) {
      if (data.SignalLevel > best) best = data.SignalLevel;
    }
    return best;
  }
};

// ICAO address -> snapshot state.
using AircraftMap = std::unordered_map<uint32_t, AircraftState>;

// Which histories a snapshot copies: all four, or only the positions (all
// that the lean picture reads).
enum class SnapshotHistories { kAll, kPositions };

// One aircraft as one receiver hears it (Merger::GetHeardBy).
struct HeardAircraft {
  uint32_t ICAO = 0;
  double Latitude = 0;
  double Longitude = 0;
  int64_t Altitude = 0;
  double Distance = 0;     // that receiver's
  double SignalLevel = 0;  // that receiver's
};

struct Statistics {
  int64_t ActiveSources = 0;
  std::map<int64_t, int64_t> AircraftBySources;  // number of sources -> aircraft
  int64_t TotalAircraft = 0;
  int64_t TotalMessages = 0;
};

}  // namespace corvane::merger
