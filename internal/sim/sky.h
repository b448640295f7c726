// The simulated sky as receivers hear it: the traffic, each aircraft's
// transponder, and a radio model per receiver (range, radio horizon, signal
// falling with distance, a few frames lost near the edge of coverage).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "internal/beast/message.h"
#include "internal/sim/traffic.h"
#include "internal/sim/transponder.h"

namespace corvane::sim {

struct ReceiverSite {
  LatLon pos;
  double range_km = 250;
  double antenna_m = 30;  // antenna height above ground
};

struct ReceivedFrame {
  double t = 0;            // sky time of reception
  uint64_t timestamp = 0;  // the receiver's 12 MHz clock
  uint8_t signal = 0;      // 255 × sqrt(power)
  beast::Payload payload;
  MessageKind kind = MessageKind::kPosition;
  size_t aircraft = 0;
  size_t transmission = 0;  // index into Sky::last_transmissions()
};

// Received power relative to full scale of a transmitter of relative power
// `tx_power` at `km`: 0 dBFS at 5 km, falling with the square of the distance.
double ReceivedPower(double tx_power, double km);
// Line-of-sight range in km between an antenna and an aircraft.
double RadioHorizonKm(double antenna_m, double alt_ft);

class Sky {
 public:
  Sky(const TrafficConfig& traffic, std::vector<ReceiverSite> receivers);

  // Runs the sky on to `t` seconds and appends each receiver's frames since
  // the last call, in order of reception, to out[receiver].
  void AdvanceTo(double t, std::vector<std::vector<ReceivedFrame>>& out);
  // Every transmission of the last AdvanceTo, heard or not (for tests).
  const std::vector<Transmission>& last_transmissions() const { return sent_; }

  double time() const { return traffic_.time(); }
  const Traffic& traffic() const { return traffic_; }
  Traffic& mutable_traffic() { return traffic_; }
  const std::vector<ReceiverSite>& receivers() const { return receivers_; }

 private:
  Traffic traffic_;
  std::vector<ReceiverSite> receivers_;
  std::vector<Transponder> transponders_;
  std::vector<uint64_t> clock_base_;
  std::vector<Transmission> sent_;
  std::mt19937_64 rng_;
};

}  // namespace corvane::sim
