// The fields of extended squitters that the readsb-style and BaseStation
// outputs show: what kind of frame carried a record, the version and
// integrity codes of operational status, the version 2 target state, and
// the parts of velocity messages the core decoder passes over.
#include "internal/modes/squitter.h"

namespace corvane::modes {
namespace {

bool isAirbornePosition(uint32_t tc) { return (tc >= 9 && tc <= 18) || (tc >= 20 && tc <= 22); }

// The IMF bit of DF18 (ME 8 of airborne positions): set when the address
// is not an ICAO one. Other messages do not say; they count as ICAO.
bool nonICAO(std::span<const uint8_t> p) {
  return p.size() >= 14 && isAirbornePosition(typeCode(p)) && bit(MeField(p), 8);
}

}  // namespace

AddressType addressType(std::span<const uint8_t> p) {
  switch (bits(p, 1, 5)) {  // DF
    case 0:
    case 4:
    case 5:
    case 11:
    case 16:
    case 20:
    case 21: return AddressType::kModeS;
    case 17: return AddressType::kAdsbICAO;
    case 18:
      switch (bits(p, 6, 8)) {  // CF
        case 0: return AddressType::kAdsbICAONT;
        case 1: return AddressType::kAdsbOther;
        case 2: return nonICAO(p) ? AddressType::kTisbTrackfile : AddressType::kTisbICAO;
        case 3:  // coarse TIS-B: its address qualifier is not read
        case 5: return AddressType::kTisbOther;
        case 6: return nonICAO(p) ? AddressType::kAdsrOther : AddressType::kAdsrICAO;
        default: return AddressType::kNone;  // reserved
      }
    default: return AddressType::kNone;
  }
}

void decodeOperationalStatusFields(std::span<const uint8_t> p, Aircraft& ac) {
  const auto me = MeField(p);
  const uint32_t sub = bits(me, 6, 8);
  if (sub > 1) return;  // 0 airborne, 1 surface; the rest reserved
  const bool surface = sub == 1;
  const uint8_t version = static_cast<uint8_t>(bits(me, 41, 43));
  ac.Extended.Version = version;
  // Version 0 has none of the fields below; 3 and up are not defined.
  if (version < 1 || version > 2) return;
  ac.Extended.NICA = bit(me, 44);
  ac.Extended.ReportedNACp = static_cast<uint8_t>(bits(me, 45, 48));
  ac.Extended.ReportedSIL = static_cast<uint8_t>(bits(me, 51, 52));
  if (!surface) ac.Extended.NICBaro = static_cast<uint8_t>(bit(me, 53));
  if (version == 1) {
    ac.Extended.SILBasis = SILType::kUnknown;
    return;
  }
  ac.Extended.SILBasis = bit(me, 55) ? SILType::kPerSample : SILType::kPerHour;
  ac.Extended.SDA = static_cast<uint8_t>(bits(me, 31, 32));
  if (surface) {
    ac.Extended.ReportedNACv = static_cast<uint8_t>(bits(me, 17, 19));
    ac.Extended.NICC = bit(me, 20);
  } else {
    ac.Extended.GVA = static_cast<uint8_t>(bits(me, 49, 50));
  }
}

void decodeTargetStateFields(std::span<const uint8_t> p, Aircraft& ac) {
  const auto me = MeField(p);
  if (bits(me, 6, 7) != 1) return;  // version 1's layout differs and is not read
  if (const uint32_t alt = bits(me, 10, 20); alt != 0) {
    (bit(me, 9) ? ac.Extended.NavAltitudeFMS : ac.Extended.NavAltitudeMCP) = (int64_t{alt} - 1) * 32;
  }
  if (const uint32_t qnh = bits(me, 21, 29); qnh != 0) ac.Extended.NavQNH = 800.0 + 0.8 * (qnh - 1);
  if (bit(me, 30)) ac.Extended.NavHeading = bits(me, 31, 39) * 180.0 / 256.0;
  ac.Extended.ReportedNACp = static_cast<uint8_t>(bits(me, 40, 43));
  ac.Extended.NICBaro = static_cast<uint8_t>(bit(me, 44));
  ac.Extended.ReportedSIL = static_cast<uint8_t>(bits(me, 45, 46));
  ac.Extended.SILBasis = bit(me, 8) ? SILType::kPerSample : SILType::kPerHour;
  if (bit(me, 47)) {  // the mode bits are valid
    uint8_t modes = 0;
    if (bit(me, 48)) modes |= kNavAutopilot;
    if (bit(me, 49)) modes |= kNavVNAV;
    if (bit(me, 50)) modes |= kNavAltHold;
    if (bit(me, 52)) modes |= kNavApproach;
    if (bit(me, 53)) modes |= kNavTCAS;
    if (bit(me, 54)) modes |= kNavLNAV;
    ac.Extended.NavModes = modes;
  }
}

void decodeVelocityFields(std::span<const uint8_t> p, Aircraft& ac) {
  const auto me = MeField(p);
  const uint32_t sub = subType(p);
  if (sub < 1 || sub > 4) return;
  ac.Extended.ReportedNACv = static_cast<uint8_t>(bits(me, 11, 13));
  if (sub == 3 || sub == 4) {
    if (bit(me, 14)) ac.Extended.MagHeading = bits(me, 15, 24) * 360.0 / 1024.0;
    if (const uint32_t v = bits(me, 26, 35); v != 0) {
      const int64_t knots = (int64_t{v} - 1) * (sub == 4 ? 4 : 1);
      (bit(me, 25) ? ac.Extended.TAS : ac.Extended.IAS) = knots;
    }
  }
  if (const uint32_t v = bits(me, 38, 46); v != 0) {
    const int64_t fpm = (int64_t{v} - 1) * 64 * (bit(me, 37) ? -1 : 1);
    (bit(me, 36) ? ac.Extended.BaroRate : ac.Extended.GeomRate) = fpm;
  }
  if (const uint32_t v = bits(me, 50, 56); v != 0) {
    ac.Extended.GeomDelta = (int64_t{v} - 1) * 25 * (bit(me, 49) ? -1 : 1);
  }
}

void decodePositionFields(std::span<const uint8_t> p, Aircraft& ac) {
  const auto me = MeField(p);
  const uint32_t tc = typeCode(p);
  ac.Extended.PositionTypeCode = static_cast<uint8_t>(tc);
  if (isAirbornePosition(tc)) ac.Extended.NICB = bit(me, 8);
}

}  // namespace corvane::modes
