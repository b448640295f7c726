// Message: one Beast frame as the reader hands it on. Fixed-size storage and
// a plain pointer to the source's name, so a frame costs no heap allocation
// and no shared count: a busy feed's reader and processor share no cache
// line per frame.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "internal/common/result.h"
#include "internal/common/time.h"

namespace corvane::beast {

inline constexpr uint8_t kTypeModeAC = '1';
inline constexpr uint8_t kTypeModeSShort = '2';
inline constexpr uint8_t kTypeModeSLong = '3';
inline constexpr uint8_t kTypeStatus = '4';

// Marker some receivers put in the timestamp of MLAT-derived frames.
inline constexpr uint64_t kMLATTimestamp = 0xFF004D4C4154ULL;

// Up to 14 payload bytes with their count.
class Payload {
 public:
  static constexpr size_t kMaxSize = 14;
  Payload() = default;
  explicit Payload(std::span<const uint8_t> bytes);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* begin() const { return bytes_.data(); }
  const uint8_t* end() const { return bytes_.data() + size_; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  void resize(size_t n) { size_ = static_cast<uint8_t>(n); }
  operator std::span<const uint8_t>() const { return {bytes_.data(), size_}; }  // NOLINT
  friend bool operator==(const Payload& a, const Payload& b) {
    return std::span<const uint8_t>(a).size() == std::span<const uint8_t>(b).size() &&
           std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::array<uint8_t, kMaxSize> bytes_{};
  uint8_t size_ = 0;
};

struct Message {
  uint8_t Type = 0;
  uint64_t Timestamp = 0;  // 48-bit receiver clock (12 MHz on most receivers)
  uint8_t Signal = 0;
  Payload Data;
  common::Time ReceivedAt;
  // The name its parser was given; see Parser for how long it lives.
  const std::string* Source = nullptr;

  const std::string& SourceID() const;
  // Payload bytes 1..3 of a Mode S frame.
  common::Result<uint32_t> GetICAO24() const;
  // Signal level in dBFS.
  double GetSignalStrength() const { return SignalLevel(Signal); }

  // 20·log10(byte/255): 255 is 0 dBFS; 0 stands for "no level" and gives -50.
  static double SignalLevel(uint8_t signal);
  // The byte whose SignalLevel is `level`, bit for bit; none for any other
  // double.
  static std::optional<uint8_t> SignalByte(double level);
};

}  // namespace corvane::beast
