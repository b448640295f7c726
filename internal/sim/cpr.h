// CPR encoding of positions for ADS-B position squitters: the 17-bit zone
// fractions of the even or odd format, airborne or surface.
#pragma once

#include <cstdint>

namespace corvane::sim {

inline constexpr int kCprBits = 17;
inline constexpr uint32_t kCprScale = 1u << kCprBits;  // 131072

struct CprFields {
  uint32_t lat = 0;  // 17 bits
  uint32_t lon = 0;  // 17 bits
  bool odd = false;
};

enum class CprKind { kAirborne, kSurface };

// Number of longitude zones at `lat` (the NL function of the ADS-B standard).
int CprNL(double lat);

// Encodes a position in the even (odd = false) or odd format. Surface
// positions use zones a quarter of the airborne size.
CprFields EncodeCpr(double lat, double lon, bool odd, CprKind kind = CprKind::kAirborne);

}  // namespace corvane::sim
