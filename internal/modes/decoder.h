// Decoder: turns the payload of one Mode S frame into an Aircraft record and
// keeps, per aircraft, the latest even and odd CPR frames for positions.
//
// Two forms. The server's decoder checks the parity of DF11/17/18 and takes
// surface positions against an optional receiver position. The dump tool's
// decoder has a reference position, checks the parity of every format whose
// parity is not overlaid with the address, and writes three console lines per
// airborne position.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "internal/beast/message.h"
#include "internal/common/result.h"
#include "internal/modes/aircraft.h"
#include "internal/modes/cpr.h"
#include "internal/modes/fields.h"

namespace corvane::modes {

// Frames Decode refused, by reason. The decoding thread counts with relaxed
// atomics so that monitoring can read them at any time.
struct DropCounts {
  std::atomic<uint64_t> tooShort{0};  // under 7 bytes (Mode A/C too), or a squitter under 14
  std::atomic<uint64_t> parity{0};    // the parity check failed
};

// The decoder's CPR work, counted as the stats of readsb count it: position
// messages by kind, and pair decodes that gave a position (ok), failed the
// pair's checks (bad), or had no fresh pair to work with (skipped).
struct CprCounts {
  std::atomic<uint64_t> airborne{0};
  std::atomic<uint64_t> surface{0};
  std::atomic<uint64_t> globalOK{0};
  std::atomic<uint64_t> globalBad{0};
  std::atomic<uint64_t> globalSkipped{0};
};

class Decoder {
 public:
  // Server form.
  Decoder();
  // Dump tool form, with its reference position in degrees.
  Decoder(double refLatitude, double refLongitude);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // A frame received now, without a Beast timestamp.
  common::Result<Aircraft> Decode(std::span<const uint8_t> payload);
  // A frame with its Beast timestamp and receive time (CPR pairs are aged by them).
  common::Result<Aircraft> Decode(const beast::Message& msg);

  // Server form: the receiver's position, the reference for surface positions.
  void SetReceiverPosition(double latitude, double longitude);
  // Where the dump form writes its CPR lines (std::cout unless set).
  void SetConsole(std::ostream* out);

  const DropCounts& Drops() const { return drops_; }
  const CprCounts& Cpr() const { return cprCounts_; }

 private:
  // One stored CPR frame: its fractions (0 up to 1) and when it came.
  struct CprSlot {
    double lat = 0;
    double lon = 0;
    CprFrameTime time;
    bool valid = false;
  };
  // Per aircraft: airborne and surface frames, each [0] even and [1] odd.
  struct CprState {
    CprSlot airborne[2];
    CprSlot surface[2];
  };
  struct FrameTime {
    uint64_t beast = 0;
    const common::Time* received = nullptr;  // null: now
    CprFrameTime cpr() const;
  };

  common::Result<Aircraft> decode(std::span<const uint8_t> payload, const FrameTime& t);
  // Fills the record from a DF17/18 message; an error only for a short frame.
  common::Error decodeExtendedSquitter(std::span<const uint8_t> p, Aircraft& ac, const FrameTime& t);
  void decodeAirbornePosition(std::span<const uint8_t> p, Aircraft& ac, const FrameTime& t);
  void decodeSurfacePosition(std::span<const uint8_t> p, Aircraft& ac, const FrameTime& t);
  // Stores one frame's CPR fields and reports its format (true: odd).
  bool storeCPR(std::span<const uint8_t> p, uint32_t icao, bool surface, const FrameTime& t);
  void decodeCPRPosition(Aircraft& ac);
  void decodeSurfaceCPRPosition(Aircraft& ac, bool oddIsNewer);
  void writeCPRLines(const Aircraft& ac, const CprSlot& even, const CprSlot& odd, const CprLatitudes& lats,
                     bool choseOdd) const;

  const bool dumpForm_;
  const double refLatitude_ = 0;
  const double refLongitude_ = 0;
  std::ostream* console_;
  DropCounts drops_;
  CprCounts cprCounts_;

  mutable std::shared_mutex mu_;  // guards everything below
  std::unordered_map<uint32_t, CprState> cpr_;
  bool haveSurfaceRef_ = false;
  double surfaceRefLat_ = 0;
  double surfaceRefLon_ = 0;
};

std::unique_ptr<Decoder> NewDecoder();
std::unique_ptr<Decoder> NewDecoder(double refLatitude, double refLongitude);

}  // namespace corvane::modes
