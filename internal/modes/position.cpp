// The position messages of the Decoder: CPR memory and the pair decode.
#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <ostream>

#include "internal/modes/bits.h"
#include "internal/modes/decoder.h"
#include "internal/modes/squitter.h"

namespace corvane::modes {

void Decoder::decodeAirbornePosition(std::span<const uint8_t> p, Aircraft& ac, const FrameTime& t) {
  const uint32_t alt12 = bits(MeField(p), 9, 20);
  ac.Altitude = decodeAltitudeBits(widenAltitude12(alt12));
  decodePositionFields(p, ac);
  count(cpr_counts_.airborne);
  // An airborne position says airborne, whatever the capability field says.
  ac.OnGround = false;
  ac.GroundKnown = true;
  const bool odd = bit(MeField(p), 22);
  const CprPair& pair = storeCPR(p, ac.ICAO24, /*surface=*/false, odd, t);
  decodeCPRPosition(ac, pair.frame[0], pair.frame[1], odd);
}

void Decoder::decodeSurfacePosition(std::span<const uint8_t> p, Aircraft& ac, const FrameTime& t) {
  decodeSurfaceMovement(p, ac);
  count(cpr_counts_.surface);
  const bool odd = bit(MeField(p), 22);
  const CprPair& pair = storeCPR(p, ac.ICAO24, /*surface=*/true, odd, t);
  decodeSurfaceCPRPosition(ac, pair.frame[0], pair.frame[1], odd);
}

const CprPair& Decoder::storeCPR(std::span<const uint8_t> p, uint32_t icao, bool surface, bool odd,
                                 const FrameTime& t) {
  const auto me = MeField(p);
  const CprFrameTime time = t.cpr();
  // The decoding task's own table, like verified_: no lock.
  CprPair& stored = cpr_.Pair(icao, surface, time.steady);
  // Member by member, and the pair read in place: a frame built aside and
  // copied in wide moves made each later narrow store or load of it wait
  // for the one before (a store-forwarding stall, most of this function's
  // time).
  CprFrame& f = stored.frame[odd ? 1 : 0];
  f.lat = bits(me, 23, 39);
  f.lon = bits(me, 40, 56);
  f.time = time;
  f.valid = true;
  return stored;
}

void Decoder::decodeCPRPosition(Aircraft& ac, const CprFrame& even, const CprFrame& odd, bool oddIsNewer) {
  if (!even.valid || !odd.valid || !cprPairFresh(even.time, odd.time)) return count(cpr_counts_.globalSkipped);
  const std::optional<CprLatitudes> lats = airborneLatitudesOfFields(even.lat, odd.lat);
  if (!lats) return count(cpr_counts_.globalBad);
  count(cpr_counts_.globalOK);

  // The server takes the solution of the frame just received, so the position
  // is where the aircraft is now; the dump tool the latitude nearer its
  // reference, with the longitude in the odd zones.
  bool choseOdd = oddIsNewer;
  if (dump_form_) {
    choseOdd = std::fabs(lats->even - ref_latitude_) > std::fabs(lats->odd - ref_latitude_);
  }
  ac.Latitude = choseOdd ? lats->odd : lats->even;
  ac.Longitude = airborneLongitudeOfFields(lats->nl, even.lon, odd.lon, dump_form_ || choseOdd);
  if (dump_form_) writeCPRLines(ac, even, odd, *lats, choseOdd);
}

// Unlike the airborne decode, this needs a reference position, and without one even a good pair
// counts as skipped. It shares its three outcome counters with the airborne decode.
void Decoder::decodeSurfaceCPRPosition(Aircraft& ac, const CprFrame& even, const CprFrame& odd, bool oddIsNewer) {
  double refLat, refLon;
  {
    // The lock covers just the copying of the reference. It is the mutex storeCPR takes
    // exclusively and must not be held on entry; storeCPR has released it by the time it returns.
    std::shared_lock lock(mu_);
    if (!have_surface_ref_) return count(cpr_counts_.globalSkipped);
    refLat = surface_ref_lat_;
    refLon = surface_ref_lon_;
  }
  if (!even.valid || !odd.valid || !cprPairFresh(even.time, odd.time)) return count(cpr_counts_.globalSkipped);
  const std::optional<CprPosition> pos = surfacePosition(even.LatFraction(), even.LonFraction(), odd.LatFraction(),
                                                         odd.LonFraction(), oddIsNewer, refLat, refLon);
  if (!pos) return count(cpr_counts_.globalBad);
  count(cpr_counts_.globalOK);
  ac.Latitude = pos->lat;
  ac.Longitude = pos->lon;
}

// Call it after ac has its new position, because the result line prints Latitude and Longitude
// from there.
void Decoder::writeCPRLines(const Aircraft& ac, const CprFrame& even, const CprFrame& odd, const CprLatitudes& lats,
                            bool choseOdd) const {
  // Distances in degrees of latitude, by the same formula that made the choice in
  // decodeCPRPosition; change both together or the printed reason stops matching the choice.
  const double dEven = std::fabs(lats.even - ref_latitude_);
  const double dOdd = std::fabs(lats.odd - ref_latitude_);
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "CPR Debug {:06X}: even=[{:.6f},{:.6f}] odd=[{:.6f},{:.6f}]\n", ac.ICAO24,
                 even.LatFraction(), even.LonFraction(), odd.LatFraction(), odd.LonFraction());
  if (choseOdd) {
    fmt::format_to(std::back_inserter(out),
                   "CPR Zone: chose ODD lat={:.6f} (dist={:.3f}) over EVEN lat={:.6f} (dist={:.3f}) [ref={:.6f}]\n",
                   lats.odd, dOdd, lats.even, dEven, ref_latitude_);
  } else {
    fmt::format_to(std::back_inserter(out),
                   "CPR Zone: chose EVEN lat={:.6f} (dist={:.3f}) over ODD lat={:.6f} (dist={:.3f}) [ref={:.6f}]\n",
                   lats.even, dEven, lats.odd, dOdd, ref_latitude_);
  }
  fmt::format_to(std::back_inserter(out), "CPR Result {:06X}: lat={:.6f} lon={:.6f}\n", ac.ICAO24, ac.Latitude,
                 ac.Longitude);
  // The three lines are gathered in one buffer and handed over in a single write.
  console_->write(out.data(), static_cast<std::streamsize>(out.size()));
}

}  // namespace corvane::modes
