#include "internal/modes/decoder.h"

#include <array>
#include <iostream>
#include <mutex>

#include "internal/beast/crc.h"
#include "internal/modes/bits.h"
#include "internal/modes/squitter.h"

namespace corvane::modes {
namespace {

constexpr size_t kMinFrame = Decoder::kMinFrameBytes;
constexpr size_t kLongFrame = 14;
// The largest interrogator code a DF11 parity may carry.
constexpr uint32_t kMaxInterrogatorCode = 127;

// Errors are built once: a rejected frame costs no allocation.
const common::Error& tooShortError(size_t n) {
  // Built on the first call, which C++ makes safe between threads, and kept until exit, so decode
  // can return a pointer to an entry.
  static const std::array<common::Error, kMinFrame> errors = [] {
    std::array<common::Error, kMinFrame> e;
    for (size_t i = 0; i < e.size(); ++i) {
      e[i] = common::Error::New("message too short: " + std::to_string(i) + " bytes");
    }
    return e;
  }();
  // The index is unchecked: callers must pass n below kMinFrame.
  return errors[n];
}

// Takes n below 14. decode refuses frames under 7 bytes earlier, so in practice 7 to 13.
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

// The format is a 5-bit field, so 32 entries cover every value it can take.
const common::Error& formatError(uint32_t df) {
  static const std::array<common::Error, 32> errors = [] {
    std::array<common::Error, 32> e;
    for (size_t i = 0; i < e.size(); ++i) {
      e[i] = common::Error::New("unknown downlink format: " + std::to_string(i));
    }
    return e;
  }();
  return errors[df];
}

const common::Error& lengthError(uint32_t df) {
  static const std::array<common::Error, 32> errors = [] {
    std::array<common::Error, 32> e;
    for (size_t i = 0; i < e.size(); ++i) {
      e[i] = common::Error::New("wrong length for downlink format " + std::to_string(i));
    }
    return e;
  }();
  return errors[df];
}

const common::Error& unverifiedError() {
  static const common::Error error =
      common::Error::New("unverified address: not heard in a frame with a checked parity within 60 s");
  return error;
}

// Payload bytes of each downlink format; 0 for formats no transponder sends
// (DF24 and up, whose first two bits are 11, included).
constexpr std::array<uint8_t, 32> kFormatLength = [] {
  // Formats not listed keep length 0, which decode takes as unknown.
  std::array<uint8_t, 32> len{};
  for (uint32_t df : {0, 4, 5, 11}) len[df] = kMinFrame;
  for (uint32_t df : {16, 17, 18, 20, 21}) len[df] = kLongFrame;
  return len;
}();

// These formats have no address field of their own: the address is combined with the parity by
// exclusive-or.
constexpr bool parityOverlaid(uint32_t df) { return df == 0 || df == 4 || df == 5 || df == 16 || df == 20 || df == 21; }

// AA, bits 9..32 of DF11/17/18.
constexpr uint32_t addressField(std::span<const uint8_t> p) { return bits(p, 9, 32); }

}  // namespace

Decoder::Decoder() : dump_form_(false), console_(&std::cout) {}

Decoder::Decoder(double refLatitude, double refLongitude)
    : dump_form_(true), ref_latitude_(refLatitude), ref_longitude_(refLongitude), console_(&std::cout) {
  // 0/0 is the dump tool's "no position"; surface frames then stay unresolved.
  if (refLatitude != 0 || refLongitude != 0) {
    have_surface_ref_ = true;
    surface_ref_lat_ = refLatitude;
    surface_ref_lon_ = refLongitude;
  }
}

void Decoder::SetReceiverPosition(double latitude, double longitude) {
  // The decoding task may be reading the reference, so all three values change under the exclusive
  // lock.
  std::unique_lock lock(mu_);
  // Setting 0/0 withdraws the reference.
  have_surface_ref_ = latitude != 0 || longitude != 0;
  surface_ref_lat_ = latitude;
  surface_ref_lon_ = longitude;
}

// Takes no lock and does not own the stream, so it must outlive its use here; null goes back to
// std::cout.
void Decoder::SetConsole(std::ostream* out) { console_ = out ? out : &std::cout; }

CprFrameTime Decoder::FrameTime::cpr() const {
  // Without a receive time the frame counts as received now, so pairs can still be aged.
  if (received == nullptr || received->IsZero()) return {beast, common::SteadyClock::now()};
  return {beast, received->steady};
}

common::Result<Aircraft> Decoder::Decode(std::span<const uint8_t> payload) {
  Aircraft ac;
  if (const common::Error* why = decode(payload, FrameTime{}, ac)) return *why;
  return ac;
}

common::Result<Aircraft> Decoder::Decode(const beast::Message& msg) {
  Aircraft ac;
  // The FrameTime points into `msg` and is only good for the duration of this call.
  if (const common::Error* why = decode(msg.Data, FrameTime{msg.Timestamp, &msg.ReceivedAt}, ac)) return *why;
  return ac;
}

bool Decoder::decodeInto(const beast::Message& msg, Aircraft& out) {
  return decode(msg.Data, FrameTime{msg.Timestamp, &msg.ReceivedAt}, out) == nullptr;
}

common::SteadyClock::time_point Decoder::FrameTime::steady() const {
  if (received == nullptr || received->IsZero()) return common::SteadyClock::now();
  return received->steady;
}

// The table is the decoding task's own, like the frames it decodes: no lock.
void Decoder::confirmAddress(uint32_t icao, const FrameTime& t) { verified_.Confirm(icao, t.steady()); }

bool Decoder::addressVerified(uint32_t icao, const FrameTime& t) const { return verified_.Verified(icao, t.steady()); }

std::optional<FrameAddress> Decoder::Address(const beast::Message& msg) const {
  const std::span<const uint8_t> p = msg.Data;
  if (p.size() < kMinFrame) return std::nullopt;
  const uint32_t df = bits(p, 1, 5);
  // No parity or format check here: a frame that decode would refuse still yields its address
  // field. `verified` stays false, as it has a meaning only for recovered addresses.
  if (!parityOverlaid(df)) return FrameAddress{addressField(p), false, false};
  const uint32_t icao = beast::ParityResidual(p);
  return FrameAddress{icao, true, addressVerified(icao, FrameTime{msg.Timestamp, &msg.ReceivedAt})};
}

// Every refusal comes before the first write to `ac` (DecodeInto's callers
// reuse the record of a dropped frame).
const common::Error* Decoder::decode(std::span<const uint8_t> p, const FrameTime& t, Aircraft& ac) {
  const size_t n = p.size();
  // Has to come first: the reads of the format, address and parity below rely on at least 7 bytes.
  if (n < kMinFrame) {
    count(drops_.tooShort);
    return &tooShortError(n);
  }
  const uint32_t df = bits(p, 1, 5);
  const size_t want = kFormatLength[df];
  if (want == 0) {
    count(drops_.format);
    return &formatError(df);
  }
  if (n != want) {
    // A DF17 of 7 bytes counts as too short, one of 15 as a wrong length; so does a DF11 of 14.
    if ((df == 17 || df == 18) && n < want) {
      count(drops_.tooShort);
      return &squitterTooShortError(n);
    }
    count(drops_.length);
    return &lengthError(df);
  }

  uint32_t icao;
  if (parityOverlaid(df)) {
    // The residual is the address, whatever the bits: noise gives one too.
    icao = beast::ParityResidual(p);
    // The table is the only evidence for a recovered address, since a damaged frame yields a
    // plausible one as well.
    if (!addressVerified(icao, t)) {
      count(drops_.unverified);
      return &unverifiedError();
    }
  } else {
    // DF11 replies to an interrogator with a non-zero code carry it in the
    // low bits of the parity; only a plain parity vouches for the address.
    const uint32_t residual = beast::ParityResidual(p);
    // A DF11 with residual 5 passes as a reply to interrogator 5; a DF17 with the same residual is
    // refused.
    if (residual != 0 && (df != 11 || residual > kMaxInterrogatorCode)) {
      count(drops_.parity);
      return &crcError();
    }
    icao = addressField(p);
    // A DF11 with a non-zero code is decoded but not entered: a few flipped bits could look like a
    // code, and a wrong address would then let overlaid frames through.
    if (residual == 0) confirmAddress(icao, t);
  }

  ac.ICAO24 = icao;
  ac.Extended.Type = addressType(p);
  // DF0 and DF16 fall to the default and give only the address and its type.
  switch (df) {
    case 4:
    case 20:
      decodeFlightStatus(p, ac);
      // The same 13 bits hold an altitude in DF4/20 and a squawk in DF5/21.
      ac.Altitude = decodeAltitudeBits(surveillanceCode13(p));
      break;
    case 5:
    case 21:
      decodeFlightStatus(p, ac);
      ac.Squawk = decodeSquawk(p);
      break;
    case 11: decodeCapability(p, ac); break;
    case 17:
      decodeCapability(p, ac);
      decodeExtendedSquitter(p, ac, t);
      break;
    // DF18 has no capability field: those three bits are its control field.
    case 18: decodeExtendedSquitter(p, ac, t); break;
    default: break;
  }
  return nullptr;
}

void Decoder::decodeExtendedSquitter(std::span<const uint8_t> p, Aircraft& ac, const FrameTime& t) {
  // The type code lies in the fifth byte; the length check in decode guarantees all 14.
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
    // Other subtypes leave the record as it is.
    if (subType(p) == 1) decodeEmergencyState(p, ac);
  } else if (tc == 29) {
    decodeTargetState(p, ac);
  } else if (tc == 31) {
    decodeOperationalStatus(p, ac);
  }
  // 0, 23..27, 30: nothing decoded, the record keeps its address.
}

std::unique_ptr<Decoder> NewDecoder() { return std::make_unique<Decoder>(); }

// Even 0/0 selects the dump form; it only lacks a surface reference.
std::unique_ptr<Decoder> NewDecoder(double refLatitude, double refLongitude) {
  return std::make_unique<Decoder>(refLatitude, refLongitude);
}

}  // namespace corvane::modes
