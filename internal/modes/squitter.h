// Field decoders of the ADS-B messages in DF17/18 extended squitters. The
// message field ME is payload bytes 4..10; ME bit 1 is the top bit of byte 4.
// Each decoder fills the fields its message carries and leaves the rest.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/modes/aircraft.h"
#include "internal/modes/bits.h"
#include "internal/modes/category.h"

namespace corvane::modes {

// The ME type code (ME bits 1..5) and the three bits after it (ME 6..8).
constexpr uint32_t typeCode(std::span<const uint8_t> p) { return bits(MeField(p), 1, 5); }
constexpr uint32_t subType(std::span<const uint8_t> p) { return bits(MeField(p), 6, 8); }

// Type codes 1..4: Category and the 8-character Callsign (blanks kept).
void decodeIdentification(std::span<const uint8_t> p, Aircraft& ac);
// Type code 28 subtype 1: Emergency.
void decodeEmergencyState(std::span<const uint8_t> p, Aircraft& ac);
// Type code 29: SelectedAltitude and BaroSetting.
void decodeTargetState(std::span<const uint8_t> p, Aircraft& ac);
// Type code 31: NACp and SIL.
void decodeOperationalStatus(std::span<const uint8_t> p, Aircraft& ac);
// Type code 19: GroundSpeed, Track, VerticalRate and NACv.
void decodeVelocity(std::span<const uint8_t> p, Aircraft& ac);

// The readsb-style fields of the same messages (squitter_status.cpp).
// The kind of frame and address, by downlink format and DF18 control field.
AddressType addressType(std::span<const uint8_t> p);
// Type code 31: Version, NIC supplements, the accuracy and integrity codes.
void decodeOperationalStatusFields(std::span<const uint8_t> p, Aircraft& ac);
// Type code 29 version 2: selected altitude, heading and QNH, modes, accuracy.
void decodeTargetStateFields(std::span<const uint8_t> p, Aircraft& ac);
// Type code 19: GNSS-baro difference, rate by source, airspeed and heading.
void decodeVelocityFields(std::span<const uint8_t> p, Aircraft& ac);
// Position type codes: PositionTypeCode and (airborne) NIC supplement B.
void decodePositionFields(std::span<const uint8_t> p, Aircraft& ac);

// Knots of a surface movement code (0 for codes without a speed).
double decodeGroundSpeed(uint32_t movement);
// Type codes 5..8 without the position: OnGround, GroundSpeed and Track.
void decodeSurfaceMovement(std::span<const uint8_t> p, Aircraft& ac);

}  // namespace corvane::modes
