// Decoder: turns the payload of one Mode S frame into an Aircraft record and
// keeps, per aircraft, the latest even and odd CPR frames for positions.
//
// Two forms. The server's decoder takes surface positions against an optional
// receiver position and gives an airborne pair the solution of its newer
// frame. The dump tool's decoder has a reference position, takes the solution
// nearer it, and writes three console lines per airborne position.
//
// Both refuse downlink formats that no transponder sends, lengths that do not
// fit the format, DF11/17/18 with a bad parity, and DF0/4/5/16/20/21 whose
// address (recovered from the parity) was not heard in a checked frame within
// the last 60 s.
//
// One task decodes with a Decoder (Decode, Address) and alone touches its
// tables; its lock guards the receiver position, which SetReceiverPosition may
// change.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "internal/beast/message.h"
#include "internal/common/result.h"
#include "internal/modes/aircraft.h"
#include "internal/modes/cpr.h"
#include "internal/modes/cpr_memory.h"
#include "internal/modes/fields.h"
#include "internal/modes/verified_addresses.h"

namespace corvane::modes {

// Frames Decode refused, by reason. The decoding thread counts with relaxed
// atomics so that monitoring can read them at any time.
struct DropCounts {
  std::atomic<uint64_t> tooShort{0};    // under 7 bytes (Mode A/C too), or a squitter under 14
  std::atomic<uint64_t> parity{0};      // the parity check failed
  std::atomic<uint64_t> format{0};      // a downlink format no transponder sends
  std::atomic<uint64_t> length{0};      // a length that does not fit the format
  std::atomic<uint64_t> unverified{0};  // a parity-recovered address not heard in a checked frame
};

// The address a frame names, as the decoder sees it before decoding.
struct FrameAddress {
  uint32_t icao = 0;
  bool fromParity = false;  // DF0/4/5/16/20/21: recovered from the parity
  bool verified = false;    // fromParity only: heard in a checked frame lately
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
  // The shortest Mode S frame, in bytes.
  static constexpr size_t kMinFrameBytes = 7;
  // The same into `out`, a fresh record (a batch's next slot, say), with no
  // copy and no Result: false when the frame is dropped (Drops() says why),
  // and then `out` is left untouched, still fresh for the next frame.
  bool DecodeInto(const beast::Message& msg, Aircraft& out) {
    // Mode A/C frames, a third of a busy feed, are refused without a call.
    if (msg.Data.size() < kMinFrameBytes) {
      count(drops_.tooShort);
      return false;
    }
    return decodeInto(msg, out);
  }

  // Server form: the receiver's position, the reference for surface positions.
  void SetReceiverPosition(double latitude, double longitude);
  // Where the dump form writes its CPR lines (std::cout unless set).
  void SetConsole(std::ostream* out);

  const DropCounts& Drops() const { return drops_; }
  const CprCounts& Cpr() const { return cpr_counts_; }

  // The address of a Mode S frame received at `msg.ReceivedAt` (now when
  // unset): bytes 1..3, or for the parity-overlaid formats the recovered one
  // and whether it is verified. Nothing for frames under 7 bytes.
  std::optional<FrameAddress> Address(const beast::Message& msg) const;

 private:
  struct FrameTime {
    uint64_t beast = 0;
    const common::Time* received = nullptr;  // null: now
    CprFrameTime cpr() const;
    common::SteadyClock::time_point steady() const;
  };

  // One more in a drop or CPR counter. Only the decoder's one task writes
  // them (others only read), so a load and a store do, without a locked add.
  static void count(std::atomic<uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  bool decodeInto(const beast::Message& msg, Aircraft& out);
  // Fills the fresh record `ac`; the reason when the frame is dropped, else null.
  const common::Error* decode(std::span<const uint8_t> payload, const FrameTime& t, Aircraft& ac);
  // Confirms or checks an address in the table of verified ones.
  void confirmAddress(uint32_t icao, const FrameTime& t);
  bool addressVerified(uint32_t icao, const FrameTime& t) const;
  // Fills the record from a 14-byte DF17/18 message.
  void decodeExtendedSquitter(std::span<const uint8_t> p, Aircraft& ac, const FrameTime& t);
  void decodeAirbornePosition(std::span<const uint8_t> p, Aircraft& ac, const FrameTime& t);
  void decodeSurfacePosition(std::span<const uint8_t> p, Aircraft& ac, const FrameTime& t);
  // Stores one frame's CPR fields in its format (odd or even) and gives the
  // aircraft's pair of that kind as now stored, so the pair decode needs no
  // second lookup. The reference holds until the next store.
  const CprPair& storeCPR(std::span<const uint8_t> p, uint32_t icao, bool surface, bool odd, const FrameTime& t);
  void decodeCPRPosition(Aircraft& ac, const CprFrame& even, const CprFrame& odd, bool oddIsNewer);
  void decodeSurfaceCPRPosition(Aircraft& ac, const CprFrame& even, const CprFrame& odd, bool oddIsNewer);
  void writeCPRLines(const Aircraft& ac, const CprFrame& even, const CprFrame& odd, const CprLatitudes& lats,
                     bool choseOdd) const;

  const bool dump_form_;
  const double ref_latitude_ = 0;
  const double ref_longitude_ = 0;
  std::ostream* console_;
  DropCounts drops_;
  CprCounts cpr_counts_;
  // Only the decodes (Decode, DecodeInto) and Address touch them, on the decoder's one task: no lock.
  VerifiedAddresses verified_;
  CprMemory cpr_;

  mutable std::shared_mutex mu_;  // guards everything below
  bool have_surface_ref_ = false;
  double surface_ref_lat_ = 0;
  double surface_ref_lon_ = 0;
};

std::unique_ptr<Decoder> NewDecoder();
std::unique_ptr<Decoder> NewDecoder(double refLatitude, double refLongitude);

}  // namespace corvane::modes
