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
  CprFrame pair[2];
  const bool odd = storeCPR(p, ac.ICAO24, /*surface=*/false, t, pair);
  decodeCPRPosition(ac, pair[0], pair[1], odd);
}

void Decoder::decodeSurfacePosition(std::span<const uint8_t> p, Aircraft& ac, const FrameTime& t) {
  decodeSurfaceMovement(p, ac);
  count(cpr_counts_.surface);
  CprFrame pair[2];
  const bool odd = storeCPR(p, ac.ICAO24, /*surface=*/true, t, pair);
  decodeSurfaceCPRPosition(ac, pair[0], pair[1], odd);
}

bool Decoder::storeCPR(std::span<const uint8_t> p, uint32_t icao, bool surface, const FrameTime& t,
                       CprFrame (&pair)[2]) {
  const auto me = MeField(p);
  const bool odd = bit(me, 22);
  const uint32_t lat = bits(me, 23, 39);
  const uint32_t lon = bits(me, 40, 56);
  const CprFrame slot{lat, lon, t.cpr(), true};
  // The decoding task's own table, like verified_: no lock.
  CprPair& stored = cpr_.Pair(icao, surface, slot.time.steady);
  stored.frame[odd ? 1 : 0] = slot;
  pair[0] = stored.frame[0];
  pair[1] = stored.frame[1];
  return odd;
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

void Decoder::decodeSurfaceCPRPosition(Aircraft& ac, const CprFrame& even, const CprFrame& odd, bool oddIsNewer) {
  double refLat, refLon;
  {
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

void Decoder::writeCPRLines(const Aircraft& ac, const CprFrame& even, const CprFrame& odd, const CprLatitudes& lats,
                            bool choseOdd) const {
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
  console_->write(out.data(), static_cast<std::streamsize>(out.size()));
}

}  // namespace corvane::modes
