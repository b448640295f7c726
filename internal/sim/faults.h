// Faults for tests: frames with a flipped bit (their parity no longer holds)
// and frames cut short, each in a given fraction of frames.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>

namespace corvane::sim {

struct FaultConfig {
  double corrupt = 0;       // fraction of frames with one payload bit flipped
  double cut = 0;           // fraction of frames cut short
  double drop_after_s = 0;  // close each connection after this long; 0: never
};

class FaultInjector {
 public:
  FaultInjector(const FaultConfig& config, uint64_t seed);

  // Appends one frame to `out` as the faults have it.
  void AppendFrame(std::string& out, uint8_t type, uint64_t timestamp, uint8_t signal,
                   std::span<const uint8_t> payload);
  bool active() const { return config_.corrupt > 0 || config_.cut > 0; }
  uint64_t corrupted() const { return corrupted_; }
  uint64_t cut() const { return cut_; }

 private:
  FaultConfig config_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<> unit_{0.0, 1.0};
  uint64_t corrupted_ = 0;
  uint64_t cut_ = 0;
};

}  // namespace corvane::sim
