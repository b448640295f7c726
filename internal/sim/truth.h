// Ground truth for tests: one JSON line per aircraft per second of where the
// simulation put it, {"t":..,"icao":"4CA2D6","lat":..,"lon":..,"alt":..,...}.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "internal/common/result.h"
#include "internal/sim/aircraft.h"

namespace corvane::sim {

// One line (without its line feed); `unix_time` is the wall-clock time in seconds.
std::string TruthLine(double unix_time, const SimAircraft& a);

class TruthWriter {
 public:
  static common::Result<std::unique_ptr<TruthWriter>> Open(const std::string& path);
  ~TruthWriter();
  // Writes a line for every aircraft and flushes, so readers see whole seconds.
  void Write(double unix_time, const std::vector<SimAircraft>& fleet);

 private:
  explicit TruthWriter(std::FILE* f) : f_(f) {}
  std::FILE* f_;
};

}  // namespace corvane::sim
