#include "internal/beast/message.h"

#include <algorithm>
#include <cmath>

namespace corvane::beast {
namespace {

// The Beast signal byte is 255 × sqrt(signal power), so 20·log10 gives dBFS.
const std::array<double, 256>& SignalTable() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    t[0] = -50.0;
    for (int b = 1; b < 256; ++b) t[b] = 20.0 * std::log10(b / 255.0);
    return t;
  }();
  return table;
}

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

}  // namespace corvane::beast
