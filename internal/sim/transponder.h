// What one aircraft's transponder sends and when: extended squitters at their
// nominal rates (with the small random jitter real ones have), acquisition
// squitters, and replies to the interrogations of ground radars.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "internal/beast/message.h"
#include "internal/sim/aircraft.h"

namespace corvane::sim {

enum class MessageKind {
  kIdentification,
  kPosition,  // airborne or surface
  kVelocity,
  kTargetState,
  kOperationalStatus,
  kAircraftStatus,
  kAllCall,        // DF11
  kAltitudeReply,  // DF4
  kIdentityReply,  // DF5
};
inline constexpr size_t kMessageKinds = 9;

struct Transmission {
  double t = 0;  // sky time in seconds
  size_t aircraft = 0;
  MessageKind kind = MessageKind::kPosition;
  LatLon pos;  // where the aircraft was when it sent it
  double alt_ft = 0;
  beast::Payload payload;
};

// Mean interval of a message kind for an aircraft in its present state, in
// seconds; 0 when it does not send that kind.
double NominalInterval(MessageKind kind, const SimAircraft& a);

// The payload of one message of `kind` from `a`, at position `pos` and
// altitude `alt_ft`; `odd` picks the CPR format of positions.
beast::Payload EncodeMessage(MessageKind kind, const SimAircraft& a, LatLon pos, double alt_ft, bool odd);

class Transponder {
 public:
  explicit Transponder(uint64_t seed);
  // Appends what `a` sends in [from, to), from its state at `from`
  // carried forward along its track.
  void Emit(const SimAircraft& a, size_t index, double from, double to, std::vector<Transmission>& out);

 private:
  double Jittered(double interval);

  std::mt19937_64 rng_;
  std::array<double, kMessageKinds> next_{};
  bool started_ = false;
  bool odd_ = false;
};

}  // namespace corvane::sim
