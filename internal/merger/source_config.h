// SourceConfig: one receiver as the configuration gives it. Parsed once,
// then handed unchanged to the merger (which keeps its live counters beside
// it, see Source) and to the receiver's client.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::merger {

struct SourceConfig {
  std::string ID{};
  std::string Name{};
  std::string Host{};
  int64_t Port = 0;
  double Latitude = 0;
  double Longitude = 0;
  double Altitude = 0;
  bool Enabled = false;
  // The receiver connects in: corvane listens on Port (bound at Host, or
  // the server's host when empty), and on the shared feeder port takes the
  // feeder whose address is Host.
  bool Listen = false;
  // Seconds without a byte after which the connection counts as broken; 0 never.
  double SilenceTimeout = 30;
  friend bool operator==(const SourceConfig&, const SourceConfig&) = default;
};

}  // namespace corvane::merger
