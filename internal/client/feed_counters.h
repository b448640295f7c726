// FeedCounters: what a client counts about its receiver's feed, for the
// metrics and statistics endpoints. The client's threads add with relaxed
// atomics, once per batch of frames or per connection; readers may look at
// any time. FeedStatus is one reading of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace corvane::client {

struct FeedCounters {
  std::atomic<uint64_t> framesReceived{0};   // taken from the reader's queue for decoding
  std::atomic<uint64_t> framesMerged{0};     // decoded and handed to the merger
  std::atomic<uint64_t> connects{0};         // successful connects
  std::atomic<uint64_t> connectFailures{0};  // failed connect attempts
  std::atomic<bool> up{false};               // a connection is open now
};

// The decoder's CPR work (modes::CprCounts, read once).
struct CprStatus {
  uint64_t airborne = 0;
  uint64_t surface = 0;
  uint64_t globalOK = 0;
  uint64_t globalBad = 0;
  uint64_t globalSkipped = 0;

  CprStatus& operator+=(const CprStatus& o) {
    airborne += o.airborne;
    surface += o.surface;
    globalOK += o.globalOK;
    globalBad += o.globalBad;
    globalSkipped += o.globalSkipped;
    return *this;
  }
};

struct FeedStatus {
  std::string ID;
  std::string Name;
  uint64_t FramesReceived = 0;
  uint64_t FramesMerged = 0;
  uint64_t DroppedTooShort = 0;    // refused by the decoder: too short (Mode A/C included)
  uint64_t DroppedParity = 0;      // refused by the decoder: parity
  uint64_t DroppedFormat = 0;      // refused: a downlink format no transponder sends
  uint64_t DroppedLength = 0;      // refused: a length that does not fit the format
  uint64_t DroppedUnverified = 0;  // refused: a parity-recovered address never checked
  uint64_t Reconnects = 0;         // connects after the first
  uint64_t ConnectFailures = 0;
  CprStatus Cpr;
  bool Up = false;
  // A feeder that connects in rather than a receiver that is dialled.
  bool Feeder = false;
  std::string Peer;          // the feeder connected now, "address:port"; "" when none
  uint64_t Connections = 0;  // feeder connections served
  uint64_t Replaced = 0;     // of them, those that a newer one replaced
};

}  // namespace corvane::client
