// The traffic model: aircraft flying great-circle legs between waypoints
// around an origin, climbing and descending between levels, taxiing at an
// airport at the origin, and now and then one declaring an emergency.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "internal/sim/aircraft.h"

namespace corvane::sim {

struct TrafficConfig {
  int aircraft = 100;
  LatLon origin{51.47, -0.46};
  double radius_km = 150;
  uint64_t seed = 1;
};

class Traffic {
 public:
  explicit Traffic(const TrafficConfig& config);

  // Advances every aircraft by dt seconds (steps of at most 0.5 s inside).
  void Step(double dt);
  // Seconds simulated so far.
  double time() const { return time_; }
  const std::vector<SimAircraft>& aircraft() const { return aircraft_; }
  // Lets aircraft `index` squawk 7700 for `seconds`.
  void StartEmergency(size_t index, double seconds);
  const TrafficConfig& config() const { return config_; }

 private:
  void Place(SimAircraft& a);
  void StepAirborne(SimAircraft& a, double dt);
  void StepGround(SimAircraft& a, double dt);
  void NewLevel(SimAircraft& a);
  void NewWaypoint(SimAircraft& a);
  void StepEmergencies(double dt);
  double Uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng_); }

  TrafficConfig config_;
  std::mt19937_64 rng_;
  std::vector<SimAircraft> aircraft_;
  double time_ = 0;
  double next_emergency_s_ = 0;
};

}  // namespace corvane::sim
