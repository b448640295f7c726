/*
 * Passes frames on to the framing code and damages a random share of them. A bit flip changes a
 * copy of the payload before framing, while a cut shortens what was just appended to the stream,
 * so one frame can suffer both.
 */
#include "internal/sim/faults.h"

#include <array>

#include "internal/sim/framing.h"

namespace corvane::sim {

FaultInjector::FaultInjector(const FaultConfig& config, uint64_t seed) : config_(config), rng_(seed) {}

void FaultInjector::AppendFrame(std::string& out, uint8_t type, uint64_t timestamp, uint8_t signal,
                                std::span<const uint8_t> payload) {
  if (!active() || payload.empty()) {
    sim::AppendFrame(out, type, timestamp, signal, payload);
    return;
  }
  std::array<uint8_t, 14> bytes{};
  const size_t n = std::min(payload.size(), bytes.size());
  std::copy_n(payload.begin(), n, bytes.begin());
  // A zero rate short-circuits and draws nothing from rng_, leaving the random sequence unchanged.
  if (config_.corrupt > 0 && unit_(rng_) < config_.corrupt) {
    const size_t bit = std::uniform_int_distribution<size_t>(0, n * 8 - 1)(rng_);
    // Bits count from the most significant: bit 10 is mask 0x20 of byte 1.
    bytes[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    ++corrupted_;
  }
  const size_t start = out.size();
  sim::AppendFrame(out, type, timestamp, signal, std::span<const uint8_t>(bytes.data(), n));
  if (config_.cut > 0 && unit_(rng_) < config_.cut) {
    // Keep the frame start and type and at least one byte less than the whole.
    const size_t len = out.size() - start;
    out.resize(start + std::uniform_int_distribution<size_t>(2, len - 1)(rng_));
    ++cut_;
  }
}

}  // namespace corvane::sim
