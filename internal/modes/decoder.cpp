#include "internal/modes/decoder.h"

#include <array>
#include <iostream>
#include <mutex>

#include "internal/modes/crc.h"
#include "internal/modes/squitter.h"

namespace corvane::modes {
namespace {

constexpr size_t kMinFrame = 7;
constexpr size_t kLongFrame = 14;
// DF11 replies to an interrogator with a non-zero code carry it in the low
// bits of the parity field.
constexpr uint32_t kMaxInterrogatorCode = 127;

// Errors are built once: a rejected frame costs no allocation.
const common::Error& tooShortError(size_t n) {
  static const std::array<common::Error, kMinFrame> errors = [] {
    std::array<common::Error, kMinFrame> e;
    for (size_t i = 0; i < e.size(); ++i) {
      e[i] = common::Error::New("message too short: " + std::to_string(i) + " bytes");
    }
    return e;
  }();
  return errors[n];
}

const common::Error& squitterTooShortError(size_t n) {
  static const std::array<common::Error, kLongFrame> errors = [] {
    std::array<common::Error, kLongFrame> e;
    for (size_t i = 0; i < e.size(); ++i) {
      e[i] = common::Error::New("extended squitter too short: " + std::to_string(i) + " bytes");
    }
    return e;
  }();
  return errors[n];
}

const common::Error& crcError() {
  static const common::Error error = common::Error::New("invalid CRC - corrupted message");
  return error;
}

void count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

constexpr uint32_t addressField(std::span<const uint8_t> p) {
  return (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

Decoder::Decoder() : dumpForm_(false), console_(&std::cout) {}

Decoder::Decoder(double refLatitude, double refLongitude)
    : dumpForm_(true), refLatitude_(refLatitude), refLongitude_(refLongitude), console_(&std::cout) {
  // 0/0 is the dump tool's "no position"; surface frames then stay unresolved.
  if (refLatitude != 0 || refLongitude != 0) {
    haveSurfaceRef_ = true;
    surfaceRefLat_ = refLatitude;
    surfaceRefLon_ = refLongitude;
  }
}

void Decoder::SetReceiverPosition(double latitude, double longitude) {
  std::unique_lock lock(mu_);
  haveSurfaceRef_ = latitude != 0 || longitude != 0;
  surfaceRefLat_ = latitude;
  surfaceRefLon_ = longitude;
}

void Decoder::SetConsole(std::ostream* out) { console_ = out ? out : &std::cout; }

CprFrameTime Decoder::FrameTime::cpr() const {
  if (received == nullptr || received->IsZero()) return {beast, common::SteadyClock::now()};
  return {beast, received->steady};
}

common::Result<Aircraft> Decoder::Decode(std::span<const uint8_t> payload) {
  return decode(payload, FrameTime{});
}

common::Result<Aircraft> Decoder::Decode(const beast::Message& msg) {
  return decode(msg.Data, FrameTime{msg.Timestamp, &msg.ReceivedAt});
}

common::Result<Aircraft> Decoder::decode(std::span<const uint8_t> p, const FrameTime& t) {
  const size_t n = p.size();
  if (n < kMinFrame) {
    count(drops_.tooShort);
    return tooShortError(n);
  }
  const uint32_t df = p[0] >> 3;  // bits 1..5

  uint32_t icao;
  switch (df) {
    case 0:
    case 4:
    case 5:
    case 16:
    case 20:
    case 21:
      // Address/parity overlaid: the residual is the address.
      icao = ParityResidual(p);
      break;
    case 11:
      if (ParityResidual(p) > kMaxInterrogatorCode) {
        count(drops_.parity);
        return crcError();
      }
      icao = addressField(p);
      break;
    case 17:
    case 18:
      if (ParityResidual(p) != 0) {
        count(drops_.parity);
        return crcError();
      }
      icao = addressField(p);
      break;
    default:
      if (dumpForm_ && ParityResidual(p) != 0) {
        count(drops_.parity);
        return crcError();
      }
      icao = addressField(p);
      break;
  }

  Aircraft ac;
  ac.ICAO24 = icao;
  ac.Extended.Type = addressType(p);
  switch (df) {
    case 4:
    case 20: ac.Altitude = decodeAltitudeBits(surveillanceCode13(p)); break;
    case 5:
    case 21: ac.Squawk = decodeSquawk(p); break;
    case 17:
    case 18:
      if (common::Error err = decodeExtendedSquitter(p, ac, t)) {
        count(drops_.tooShort);
        return err;
      }
      break;
    default: break;
  }
  return ac;
}

common::Error Decoder::decodeExtendedSquitter(std::span<const uint8_t> p, Aircraft& ac, const FrameTime& t) {
  if (p.size() < kLongFrame) return squitterTooShortError(p.size());
  const uint32_t tc = typeCode(p);
  if (tc >= 1 && tc <= 4) {
    decodeIdentification(p, ac);
  } else if (tc >= 5 && tc <= 8) {
    decodeSurfacePosition(p, ac, t);
  } else if ((tc >= 9 && tc <= 18) || (tc >= 20 && tc <= 22)) {  // barometric or GNSS height
    decodeAirbornePosition(p, ac, t);
  } else if (tc == 19) {
    decodeVelocity(p, ac);
  } else if (tc == 28) {
    if (subType(p) == 1) decodeEmergencyState(p, ac);
  } else if (tc == 29) {
    decodeTargetState(p, ac);
  } else if (tc == 31) {
    decodeOperationalStatus(p, ac);
  }
  // 0, 23..27, 30: nothing decoded, the record keeps its address.
  return {};
}

std::unique_ptr<Decoder> NewDecoder() { return std::make_unique<Decoder>(); }

std::unique_ptr<Decoder> NewDecoder(double refLatitude, double refLongitude) {
  return std::make_unique<Decoder>(refLatitude, refLongitude);
}

}  // namespace corvane::modes
