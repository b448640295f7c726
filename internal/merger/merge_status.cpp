// Merge rules of the fields the readsb-style outputs show: each takes the
// latest value a frame carried; the address type the best seen; the
// position's type code and NIC supplement B only with the position shown.
#include "internal/merger/merger.h"
#include "internal/merger/store_changed.h"

namespace corvane::merger {
namespace {

template <typename T>
void take(std::optional<T>& into, const std::optional<T>& from) {
  if (from) StoreChanged(into, from);
}

}  // namespace

void mergeStatusFields(modes::Aircraft& a, const modes::Aircraft& next) {
  if (next.Extended.Type != modes::AddressType::kNone &&
      (a.Extended.Type == modes::AddressType::kNone || next.Extended.Type < a.Extended.Type)) {
    a.Extended.Type = next.Extended.Type;
  }
  const bool positioned = next.HasPosition();
  if (positioned && a.Latitude == next.Latitude && a.Longitude == next.Longitude) {
    StoreChanged(a.Extended.PositionTypeCode, next.Extended.PositionTypeCode);
    StoreChanged(a.Extended.NICB, next.Extended.NICB);
  }
  take(a.Extended.Version, next.Extended.Version);
  take(a.Extended.NICA, next.Extended.NICA);
  take(a.Extended.NICC, next.Extended.NICC);
  take(a.Extended.ReportedNACp, next.Extended.ReportedNACp);
  take(a.Extended.ReportedNACv, next.Extended.ReportedNACv);
  take(a.Extended.ReportedSIL, next.Extended.ReportedSIL);
  take(a.Extended.SILBasis, next.Extended.SILBasis);
  take(a.Extended.NICBaro, next.Extended.NICBaro);
  take(a.Extended.GVA, next.Extended.GVA);
  take(a.Extended.SDA, next.Extended.SDA);
  take(a.Extended.GeomDelta, next.Extended.GeomDelta);
  take(a.Extended.BaroRate, next.Extended.BaroRate);
  take(a.Extended.GeomRate, next.Extended.GeomRate);
  take(a.Extended.IAS, next.Extended.IAS);
  take(a.Extended.TAS, next.Extended.TAS);
  take(a.Extended.MagHeading, next.Extended.MagHeading);
  take(a.Extended.NavAltitudeMCP, next.Extended.NavAltitudeMCP);
  take(a.Extended.NavAltitudeFMS, next.Extended.NavAltitudeFMS);
  take(a.Extended.NavQNH, next.Extended.NavQNH);
  take(a.Extended.NavHeading, next.Extended.NavHeading);
  take(a.Extended.NavModes, next.Extended.NavModes);
}

}  // namespace corvane::merger
