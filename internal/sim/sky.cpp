/*
 * Moves simulated traffic forward and works out which receivers hear each transmission, when and
 * how strongly. AdvanceTo lets the transponders send from the current aircraft state, filters the
 * result per receiver, and only then steps the traffic. One random generator serves clocks, losses
 * and fading, so changing the order of its draws changes a seeded run.
 */
#include "internal/sim/sky.h"

#include <algorithm>
#include <cmath>

#include "internal/sim/framing.h"

namespace corvane::sim {
namespace {

constexpr double kStep = 0.1;  // seconds of sky per traffic step
constexpr double kLightKmPerSecond = 299792.458;

}  // namespace

double ReceivedPower(double tx_power, double km) {
  // tx_power is the strength at 5 km and falls with the square of distance: a quarter at 10 km.
  // The 50 m floor avoids division by zero.
  const double d = std::max(km, 0.05);
  return tx_power * (5.0 / d) * (5.0 / d);
}

double RadioHorizonKm(double antenna_m, double alt_ft) {
  // A 10 m antenna and an aircraft at 35,000 ft give 4.12 * (3.16 + 103.29), about 439 km.
  // Aircraft below 5 m count as 5 m.
  return 4.12 * (std::sqrt(std::max(antenna_m, 0.0)) + std::sqrt(std::max(alt_ft * 0.3048, 5.0)));
}

Sky::Sky(const TrafficConfig& traffic, std::vector<ReceiverSite> receivers)
    : traffic_(traffic), receivers_(std::move(receivers)), rng_(traffic.seed ^ 0x5EEDF00DULL) {
  // Transponder i belongs to aircraft i; AdvanceTo relies on matching indexes.
  for (size_t i = 0; i < traffic_.aircraft().size(); ++i) transponders_.emplace_back(traffic.seed * 7919 + i);
  for (size_t r = 0; r < receivers_.size(); ++r) clock_base_.push_back(rng_() & kTimestampMask);
}

void Sky::AdvanceTo(double t, std::vector<std::vector<ReceivedFrame>>& out) {
  out.resize(receivers_.size());
  sent_.clear();
  std::vector<size_t> first(receivers_.size());
  for (size_t r = 0; r < receivers_.size(); ++r) first[r] = out[r].size();
  std::normal_distribution<> fade_db(0.0, 1.5);
  std::uniform_real_distribution<> unit(0.0, 1.0);

  // The tolerance keeps rounding in the summed time from causing an extra, tiny step.
  while (traffic_.time() < t - 1e-9) {
    const double from = traffic_.time();
    const double to = std::min(t, from + kStep);
    const size_t begin = sent_.size();
    const auto& fleet = traffic_.aircraft();
    for (size_t i = 0; i < fleet.size(); ++i) transponders_[i].Emit(fleet[i], i, from, to, sent_);
    for (size_t k = begin; k < sent_.size(); ++k) {
      const Transmission& tx = sent_[k];
      const SimAircraft& a = fleet[tx.aircraft];
      for (size_t r = 0; r < receivers_.size(); ++r) {
        const ReceiverSite& site = receivers_[r];
        const double ground_km = DistanceKm(site.pos, tx.pos);
        if (ground_km > site.range_km || ground_km > RadioHorizonKm(site.antenna_m, tx.alt_ft)) continue;
        const double height_km = tx.alt_ft * 0.3048 / 1000.0;
        const double km = std::hypot(ground_km, height_km);
        // Frames from the edge of coverage are lost more often (collisions, weak signal).
        const double edge = ground_km / site.range_km;
        // Loss grows from none at 0.7 of the range to 60% at its limit; at 0.85 it is 30%.
        if (edge > 0.7 && unit(rng_) > 1.0 - (edge - 0.7) * 2.0) continue;
        const double power = ReceivedPower(a.id.tx_power, km) * std::pow(10.0, fade_db(rng_) / 10.0);
        ReceivedFrame f;
        f.t = tx.t + km / kLightKmPerSecond;
        // Each receiver counts from its own random base, so stamps of different receivers are not
        // directly comparable.
        f.timestamp = (clock_base_[r] + static_cast<uint64_t>(std::llround(f.t * kTicksPerSecond))) & kTimestampMask;
        f.signal = SignalByte(power);
        f.payload = tx.payload;
        f.kind = tx.kind;
        f.aircraft = tx.aircraft;
        f.transmission = k;
        out[r].push_back(f);
      }
    }
    traffic_.Step(to - from);
  }
  for (size_t r = 0; r < receivers_.size(); ++r) {
    // Frames were added aircraft by aircraft, so they need ordering by arrival. Entries already in
    // `out` stay untouched.
    std::stable_sort(out[r].begin() + first[r], out[r].end(),
                     [](const ReceivedFrame& a, const ReceivedFrame& b) { return a.t < b.t; });
  }
}

}  // namespace corvane::sim
