// JSON bodies in the shapes readsb and dump1090 write, for tools built
// around them (tar1090, graphs1090): /data/aircraft.json and
// /data/receiver.json. Fields the merged state does not know are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/common/json_writer.h"
#include "internal/common/time.h"
#include "internal/merger/types.h"

namespace corvane::server {

// The receiver.json refresh interval the tools poll aircraft.json at.
inline constexpr int kReadsbRefreshMillis = 1000;

// Wall-clock seconds since 1970 with the fraction, to the millisecond.
double readsbSeconds(const common::Time& t);

// The two-character emitter category ("A3") of the decoder's category
// words, or "" for words it does not know. Words that stand for several
// categories give the lowest of them.
std::string_view readsbCategory(std::string_view words);
// The lower-case emergency word ("none", "general", ...) of the decoder's
// emergency words, or "".
std::string_view readsbEmergency(std::string_view words);

// readsb's "type" word of an address type ("adsb_icao", "mode_s", ...), or
// "" for none.
std::string_view readsbType(modes::AddressType type);
// Whether readsb writes the address with a '~' in front (not an ICAO one).
bool readsbNonICAO(modes::AddressType type);

// Navigation integrity category and radius of containment (metres, rounded
// up) of the position shown, from its type code and the NIC supplements.
// Nothing when they leave it open; rc 0 when the category gives none.
struct NicRc {
  int nic;
  int rc;
};
std::optional<NicRc> readsbNicRc(const modes::Aircraft& a);

// Whether aircraft.json lists the aircraft: with a position, or heard at
// least twice (a single frame is as likely noise).
bool readsbListed(const merger::AircraftState& state);

// The aircraft.json body: "now", "messages" (frames merged since start) and
// "aircraft", ordered by address. `now` is the reading the snapshot's ages
// were taken against.
void WriteReadsbAircraft(common::JsonWriter& w, const merger::AircraftMap& aircraft, const common::Time& now,
                         uint64_t messages);

// The receiver.json body.
void WriteReadsbReceiver(common::JsonWriter& w, double latitude, double longitude, std::string_view version);

}  // namespace corvane::server
