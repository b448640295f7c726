/*
 * Turns raw frame bytes into a bounded payload, reads the address out of it, and converts signal
 * bytes to dBFS and back. Both directions of the conversion rest on one table built on first use;
 * the reverse index hashes those same doubles, so only a level bit-identical to an entry is found.
 */
#include "internal/beast/message.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace corvane::beast {
namespace {

// The Beast signal byte is 255 × sqrt(signal power), so 20·log10 gives dBFS.
const std::array<double, 256>& SignalTable() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    // log10(0) is minus infinity, so byte 0 gets a fixed level, below the -48.13 of byte 1 and so
    // distinct from every other.
    t[0] = -50.0;
    for (int b = 1; b < 256; ++b) t[b] = 20.0 * std::log10(b / 255.0);
    return t;
  }();
  return table;
}

// Open addressing over the levels' bits, half full: one or two probes find a
// byte or miss, in a table small enough to stay cached.
struct SignalIndex {
  static constexpr size_t kSlots = 512;
  static constexpr uint16_t kEmpty = 0xFFFF;
  std::array<uint16_t, kSlots> slot;

  // The top 9 bits of the product number the 512 slots, so the shift and kSlots must change
  // together.
  static size_t Home(uint64_t bits) { return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 55); }

  SignalIndex() {
    slot.fill(kEmpty);
    for (int b = 0; b < 256; ++b) {
      size_t at = Home(std::bit_cast<uint64_t>(SignalTable()[b]));
      while (slot[at] != kEmpty) at = (at + 1) % kSlots;
      slot[at] = static_cast<uint16_t>(b);
    }
  }
};

}  // namespace

Payload::Payload(std::span<const uint8_t> bytes) {
  size_ = static_cast<uint8_t>(std::min(bytes.size(), kMaxSize));
  std::copy_n(bytes.begin(), size_, bytes_.begin());
}

const std::string& Message::SourceID() const {
  static const std::string empty;
  return Source ? *Source : empty;
}

common::Result<uint32_t> Message::GetICAO24() const {
  if ((Type != kTypeModeSShort && Type != kTypeModeSLong) || Data.size() < 4) {
    return common::Error::New("not a Mode S message");
  }
  return (uint32_t{Data[1]} << 16) | (uint32_t{Data[2]} << 8) | Data[3];
}

double Message::SignalLevel(uint8_t signal) { return SignalTable()[signal]; }

std::optional<uint8_t> Message::SignalByte(double level) {
  static const SignalIndex index;
  const uint64_t bits = std::bit_cast<uint64_t>(level);
  const auto& table = SignalTable();
  // Half the slots stay empty, so a miss always ends. Bits are compared, not values: byte 255
  // gives 0.0, yet -0.0 finds nothing.
  for (size_t at = SignalIndex::Home(bits);; at = (at + 1) % SignalIndex::kSlots) {
    const uint16_t b = index.slot[at];
    if (b == SignalIndex::kEmpty) return std::nullopt;
    if (std::bit_cast<uint64_t>(table[b]) == bits) return static_cast<uint8_t>(b);
  }
}

}  // namespace corvane::beast
