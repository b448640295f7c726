/*
 * Moves a fleet through time in slices of at most 0.5 s. The constructor draws identities,
 * starting states and the first emergency time from one generator, and later waypoints, levels and
 * emergencies come from the same one, so an added or reordered draw changes the whole sky that
 * follows. In each slice an aircraft is first steered, by the ground or the airborne rules, and
 * then moved along its new track at its new speed. Emergencies are handled once per slice, after
 * the whole fleet has moved.
 */
#include "internal/sim/traffic.h"

#include <algorithm>
#include <cmath>

#include "internal/sim/fleet.h"

namespace corvane::sim {
namespace {

// Both rates are positive; callers negate `descent` themselves.
struct Performance {
  double min_alt, max_alt;  // feet
  double climb, descent;    // feet per minute
  double turn_rate;         // degrees per second
};

Performance PerformanceOf(FlightKind kind) {
  switch (kind) {
    case FlightKind::kLight: return {1500, 8500, 700, 600, 4};
    case FlightKind::kRotorcraft: return {500, 2500, 600, 600, 5};
    case FlightKind::kHeavy: return {4000, 41000, 1800, 2000, 2.5};
    case FlightKind::kAirliner: return {4000, 39000, 2200, 2000, 3};
    default: return {0, 0, 0, 0, 12};
  }
}

// Cruise speeds rise with height: 250 kt below FL100, about 460 kt at FL350.
double SpeedFor(FlightKind kind, double alt_ft, double jitter) {
  switch (kind) {
    case FlightKind::kLight: return 105 + 25 * jitter;
    case FlightKind::kRotorcraft: return 110 + 20 * jitter;
    default: {
      // 0 at 10,000 ft and 1 from 35,000 ft up. At 22,500 ft it is 0.5, which gives 350 kt without
      // jitter.
      const double f = std::clamp((alt_ft - 10000) / 25000, 0.0, 1.0);
      return 250 + f * (200 + 40 * jitter) + (alt_ft < 10000 ? 20 * jitter - 10 : 0);
    }
  }
}

bool IsGround(FlightKind k) { return k == FlightKind::kGroundAircraft || k == FlightKind::kGroundVehicle; }

// Lands exactly on the target once it is within max_step, so values do not swing around it.
// max_step must not be negative, or the clamp bounds would cross.
double Approach(double value, double target, double max_step) {
  return value + std::clamp(target - value, -max_step, max_step);
}

}  // namespace

Traffic::Traffic(const TrafficConfig& config) : config_(config), rng_(config.seed) {
  for (Identity& id : MakeFleet(config.aircraft, rng_)) {
    SimAircraft a;
    a.id = std::move(id);
    Place(a);
    aircraft_.push_back(std::move(a));
  }
  next_emergency_s_ = Uniform(60, 240);
}

void Traffic::Place(SimAircraft& a) {
  a.qnh_hpa = std::round(Uniform(998, 1028));
  if (IsGround(a.id.kind)) {
    a.on_ground = true;
    a.pos = Destination(config_.origin, Uniform(0, 360), Uniform(0.2, 1.5));
    a.track_deg = std::round(Uniform(0, 360));
    // Ground traffic starts out holding at its own position; StepGround draws a real waypoint when
    // the dwell runs out.
    a.waypoint = a.pos;
    a.dwell_s = Uniform(0, 60);
    return;
  }
  const Performance p = PerformanceOf(a.id.kind);
  // Uniform over the disc.
  a.pos = Destination(config_.origin, Uniform(0, 360), config_.radius_km * std::sqrt(Uniform(0.0, 1.0)));
  a.track_deg = Uniform(0, 360);
  a.geo_offset_ft = Uniform(-200, 600);
  a.alt_ft = std::round(Uniform(p.min_alt, p.max_alt) / 100) * 100;
  // A third climbing, a third descending, the rest level.
  const double phase = Uniform(0, 3);
  if (phase < 1) {
    a.target_alt_ft = std::round(Uniform(a.alt_ft, p.max_alt) / 1000) * 1000;
    a.vrate_fpm = p.climb;
  } else if (phase < 2) {
    a.target_alt_ft = std::round(Uniform(p.min_alt, a.alt_ft) / 1000) * 1000;
    a.vrate_fpm = -p.descent;
  } else {
    a.target_alt_ft = a.alt_ft;
  }
  // Time to spend level, not time until the next change: StepAirborne counts it down only once the
  // target altitude is reached.
  a.dwell_s = Uniform(60, 400);
  a.target_speed_kt = SpeedFor(a.id.kind, a.alt_ft, Uniform(-1, 1));
  a.speed_kt = a.target_speed_kt;
  NewWaypoint(a);
}

void Traffic::NewWaypoint(SimAircraft& a) {
  if (a.on_ground) {
    a.waypoint = Destination(config_.origin, Uniform(0, 360), Uniform(0.2, 1.8));
    return;
  }
  for (int tries = 0; tries < 20; ++tries) {
    // The square root spreads points evenly by area: with a radius of 150 km, a draw of 0.25 gives
    // 67.5 km, half of the 135 km limit, and a quarter of the disc lies inside it.
    a.waypoint = Destination(config_.origin, Uniform(0, 360), config_.radius_km * 0.9 * std::sqrt(Uniform(0.0, 1.0)));
    // Short legs are drawn again. In a small sky there may be no point far enough away, so after
    // 20 tries the last one drawn stands.
    if (DistanceKm(a.pos, a.waypoint) > std::min(30.0, config_.radius_km)) return;
  }
}

void Traffic::NewLevel(SimAircraft& a) {
  const Performance p = PerformanceOf(a.id.kind);
  a.target_alt_ft = std::round(Uniform(p.min_alt, p.max_alt) / 1000) * 1000;
  a.dwell_s = Uniform(60, 400);
}

void Traffic::Step(double dt) {
  // A step of 1.2 s runs as 0.5, 0.5 and 0.2. The small threshold keeps a rounding remainder from
  // becoming a slice of its own.
  while (dt > 1e-9) {
    const double h = std::min(dt, 0.5);
    for (SimAircraft& a : aircraft_) {
      if (a.on_ground) {
        StepGround(a, h);
      } else {
        StepAirborne(a, h);
      }
      a.pos = Destination(a.pos, a.track_deg, a.speed_kt * kKmPerNm / 3600.0 * h);
    }
    StepEmergencies(h);
    time_ += h;
    dt -= h;
  }
}

void Traffic::StepAirborne(SimAircraft& a, double dt) {
  const Performance p = PerformanceOf(a.id.kind);
  // Steer towards the waypoint at the kind's turn rate: great-circle legs joined by smooth turns.
  const double wanted = BearingDeg(a.pos, a.waypoint);
  a.track_deg =
      NormalizeDeg(a.track_deg + std::clamp(AngleDiff(wanted, a.track_deg), -p.turn_rate * dt, p.turn_rate * dt));
  if (DistanceKm(a.pos, a.waypoint) < 3.0) NewWaypoint(a);

  const double gap = a.target_alt_ft - a.alt_ft;
  double want_vr = 0;
  // 6 fpm per foot of gap eases the aircraft onto its level: an airliner holds 2,200 fpm until
  // about 367 ft remain and is down to 600 fpm at 100 ft.
  if (gap > 20) want_vr = std::min(p.climb, gap * 6);
  if (gap < -20) want_vr = std::max(-p.descent, gap * 6);
  a.vrate_fpm = Approach(a.vrate_fpm, want_vr, 300 * dt);
  a.alt_ft += a.vrate_fpm / 60.0 * dt;
  // The rate must be low as well as the gap, so an aircraft passing through the level at speed is
  // not stopped dead.
  if (std::fabs(gap) <= 20 && std::fabs(a.vrate_fpm) < 150) {
    a.alt_ft = a.target_alt_ft;
    a.vrate_fpm = 0;
    a.dwell_s -= dt;
    if (a.dwell_s <= 0) NewLevel(a);
  }
  // The address gives each aircraft a fixed offset from -10 to +10 kt, which needs no random draw
  // in every slice.
  a.target_speed_kt = SpeedFor(a.id.kind, a.alt_ft, 0) + (a.id.icao % 21) - 10.0;
  a.speed_kt = Approach(a.speed_kt, a.target_speed_kt, 1.0 * dt);
}

void Traffic::StepGround(SimAircraft& a, double dt) {
  a.vrate_fpm = 0;
  if (a.dwell_s > 0) {  // holding at a stand or a holding point
    a.dwell_s -= dt;
    a.speed_kt = Approach(a.speed_kt, 0, 3 * dt);
    if (a.dwell_s <= 0) NewWaypoint(a);
    return;
  }
  const double wanted = BearingDeg(a.pos, a.waypoint);
  a.track_deg = NormalizeDeg(a.track_deg + std::clamp(AngleDiff(wanted, a.track_deg), -12 * dt, 12 * dt));
  const double dist = DistanceKm(a.pos, a.waypoint);
  a.speed_kt = Approach(a.speed_kt, dist < 0.1 ? 5 : 18, 2 * dt);
  // Arrival only sets the dwell; braking starts with the next slice, in the holding branch above.
  if (dist < 0.05) a.dwell_s = Uniform(20, 120);
}

void Traffic::StepEmergencies(double dt) {
  for (SimAircraft& a : aircraft_) {
    if (a.emergency_left_s > 0) {
      a.emergency_left_s -= dt;
      // The 30 s tail keeps NominalInterval sending the aircraft status after the emergency has
      // ended.
      if (a.emergency_left_s <= 0) a.after_emergency_s = 30;
    } else if (a.after_emergency_s > 0) {
      a.after_emergency_s -= dt;
    }
  }
  next_emergency_s_ -= dt;
  if (next_emergency_s_ > 0) return;
  next_emergency_s_ = Uniform(300, 900);
  std::vector<size_t> candidates;
  for (size_t i = 0; i < aircraft_.size(); ++i) {
    if (!aircraft_[i].on_ground && !aircraft_[i].emergency()) candidates.push_back(i);
  }
  // Without this return, size() - 1 would wrap around for an empty list. The timer is already
  // drawn anew, so the next attempt comes later.
  if (candidates.empty()) return;
  StartEmergency(candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(rng_)], Uniform(120, 300));
}

// Replaces the time left of a running emergency instead of adding to it. An index outside the
// fleet throws std::out_of_range.
void Traffic::StartEmergency(size_t index, double seconds) {
  aircraft_.at(index).emergency_left_s = seconds;
  aircraft_.at(index).after_emergency_s = 0;
}

}  // namespace corvane::sim
