/*
 * Turns the state of one aircraft into timed, encoded transmissions. Emit keeps the next due time
 * of each message kind, asks NominalInterval whether and how often the kind applies at the moment,
 * and has EncodeMessage build the payload for each time that falls in the window. Due times and
 * the even/odd flag carry over between calls, so a Transponder must stay with one aircraft and be
 * given windows that follow on from each other.
 */
#include "internal/sim/transponder.h"

#include <algorithm>
#include <cmath>

#include "internal/sim/encoder.h"

namespace corvane::sim {
namespace {

bool IsVehicle(const SimAircraft& a) { return a.id.kind == FlightKind::kGroundVehicle; }
bool HasAutopilot(const SimAircraft& a) {
  return a.id.kind == FlightKind::kAirliner || a.id.kind == FlightKind::kHeavy;
}

}  // namespace

// The answer depends on the present state, so Emit asks again on each call. Above 1 kt an aircraft
// on the ground counts as moving and sends positions ten times as often as a parked one.
double NominalInterval(MessageKind kind, const SimAircraft& a) {
  const bool moving = a.speed_kt > 1.0;
  switch (kind) {
    case MessageKind::kIdentification: return 5.0;
    case MessageKind::kPosition: return a.on_ground && !moving ? 5.0 : 0.5;
    case MessageKind::kVelocity: return a.on_ground ? 0 : 0.5;
    case MessageKind::kTargetState: return !a.on_ground && HasAutopilot(a) ? 2.5 : 0;
    case MessageKind::kOperationalStatus: return a.on_ground ? 5.0 : 2.5;
    // Also sent during the tail that Traffic leaves after an emergency, so the status does not
    // stop the moment the emergency does.
    case MessageKind::kAircraftStatus: return a.emergency() || a.after_emergency_s > 0 ? 1.0 : 0;
    case MessageKind::kAllCall: return IsVehicle(a) ? 0 : 1.0;
    case MessageKind::kAltitudeReply: return IsVehicle(a) ? 0 : (a.on_ground ? 10.0 : 4.8);
    case MessageKind::kIdentityReply: return IsVehicle(a) ? 0 : (a.on_ground ? 10.0 : 4.8);
  }
  return 0;
}

// Position and altitude come from the caller, who has carried them forward to the time of sending;
// speed, track and the rest are read from `a` as it stands.
beast::Payload EncodeMessage(MessageKind kind, const SimAircraft& a, LatLon pos, double alt_ft, bool odd) {
  const uint32_t icao = a.id.icao;
  const uint8_t ca = a.on_ground ? kCapabilityGround : kCapabilityAirborne;
  const int alt = static_cast<int>(std::lround(alt_ft));
  switch (kind) {
    case MessageKind::kIdentification:
      return EncodeIdentification(icao, ca, {a.id.type_code, a.id.category, a.id.callsign});
    case MessageKind::kPosition:
      // One kind covers two formats: the surface message carries speed and track, the airborne one
      // altitude and the emergency flag.
      if (a.on_ground) {
        return EncodeSurfacePosition(icao, ca,
                                     {.type_code = 7,
                                      .ground_speed_kt = a.speed_kt,
                                      .track_valid = true,
                                      .track_deg = a.track_deg,
                                      .lat = pos.lat,
                                      .lon = pos.lon,
                                      .odd = odd});
      }
      return EncodeAirbornePosition(icao, ca,
                                    {.type_code = 11,
                                     .altitude_ft = alt,
                                     .lat = pos.lat,
                                     .lon = pos.lon,
                                     .odd = odd,
                                     .surveillance_status = uint8_t(a.emergency() ? 1 : 0)});
    case MessageKind::kVelocity:
      return EncodeVelocity(icao, ca,
                            {.ground_speed_kt = a.speed_kt,
                             .track_deg = a.track_deg,
                             .vertical_rate_fpm = static_cast<int>(std::lround(a.vrate_fpm)),
                             .nac_v = a.id.nac_v,
                             .geo_minus_baro_ft = static_cast<int>(a.geo_offset_ft)});
    case MessageKind::kTargetState:
      // The selected heading is the present track, not the bearing to the waypoint, so it turns
      // along with the aircraft.
      return EncodeTargetState(icao, ca,
                               {.selected_altitude_ft = static_cast<int>(a.target_alt_ft),
                                .baro_setting_hpa = a.baro_setting(),
                                .heading_valid = true,
                                .selected_heading_deg = a.track_deg,
                                .nac_p = a.id.nac_p,
                                .sil = a.id.sil});
    case MessageKind::kOperationalStatus:
      return EncodeOperationalStatus(icao, ca,
                                     {.surface = a.on_ground, .version = 2, .nac_p = a.id.nac_p, .sil = a.id.sil});
    case MessageKind::kAircraftStatus:
      return EncodeEmergencyStatus(icao, ca, {.state = a.emergency_state(), .squawk_octal = a.squawk()});
    case MessageKind::kAllCall: return EncodeAllCallReply(icao, ca);
    // The two radar replies carry no capability; whether the aircraft is on the ground and in an
    // emergency goes into their status instead.
    case MessageKind::kAltitudeReply:
      return EncodeAltitudeReply(icao,
                                 a.on_ground ? (a.emergency() ? kStatusAlertGround : kStatusGround)
                                             : (a.emergency() ? kStatusAlertAirborne : kStatusAirborne),
                                 alt);
    case MessageKind::kIdentityReply:
      return EncodeIdentityReply(icao,
                                 a.on_ground ? (a.emergency() ? kStatusAlertGround : kStatusGround)
                                             : (a.emergency() ? kStatusAlertAirborne : kStatusAirborne),
                                 a.squawk());
  }
  return {};
}

Transponder::Transponder(uint64_t seed) : rng_(seed) {}

// The mean stays at the nominal interval: 0.5 s becomes 0.4 to 0.6 s, still two a second over
// time.
double Transponder::Jittered(double interval) {
  // Squitter intervals vary by about a fifth around their nominal value.
  return interval * std::uniform_real_distribution<>(0.8, 1.2)(rng_);
}

void Transponder::Emit(const SimAircraft& a, size_t index, double from, double to, std::vector<Transmission>& out) {
  if (!started_) {
    started_ = true;
    for (size_t k = 0; k < kMessageKinds; ++k) {
      // First times are spread over an interval, so a fleet started together does not send in one
      // burst. The floor of 1 s also gives kinds that are idle at the start a valid range.
      const double interval = std::max(NominalInterval(static_cast<MessageKind>(k), a), 1.0);
      next_[k] = from + std::uniform_real_distribution<>(0, interval)(rng_);
    }
  }
  for (size_t k = 0; k < kMessageKinds; ++k) {
    const auto kind = static_cast<MessageKind>(k);
    const double interval = NominalInterval(kind, a);
    if (interval <= 0) {
      // Moving the due time up to the window's end keeps an idle kind from owing messages for the
      // time it was silent.
      next_[k] = std::max(next_[k], to);  // idle: send as soon as it applies again
      continue;
    }
    // A rate that just rose (a stopped aircraft starting to taxi) takes effect at once.
    next_[k] = std::min(next_[k], to + interval * 1.2);
    // A message due exactly at `to` belongs to the next window. As an example of the cap above, a
    // position due at 12.0 with `to` at 8 and an interval of 0.5 is pulled forward to 8.6.
    while (next_[k] < to) {
      const double t = std::max(next_[k], from);
      const double dt = t - from;
      Transmission tx;
      tx.t = t;
      tx.aircraft = index;
      tx.kind = kind;
      // Carries the aircraft along a straight line from its state at `from`, so the longer the
      // window, the further a turning aircraft's reported position strays from its path.
      tx.pos = Destination(a.pos, a.track_deg, a.speed_kt * kKmPerNm / 3600.0 * dt);
      tx.alt_ft = a.on_ground ? 0 : a.alt_ft + a.vrate_fpm / 60.0 * dt;
      bool odd = false;
      // Only positions flip the flag, so even and odd formats alternate strictly, whatever is sent
      // in between; a receiver needs one of each for a global CPR decode.
      if (kind == MessageKind::kPosition) {
        odd = odd_;
        odd_ = !odd_;
      }
      tx.payload = EncodeMessage(kind, a, tx.pos, tx.alt_ft, odd);
      // Output is grouped by kind and in time order only within a kind; a caller that needs
      // reception order has to sort by `t`.
      out.push_back(tx);
      // Counts from the time actually sent, so an overdue message is not followed by a burst to
      // catch up.
      next_[k] = t + Jittered(interval);
    }
  }
}

}  // namespace corvane::sim
