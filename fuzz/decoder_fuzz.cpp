// Mode S decoder, the server's form and the dump tool's, on arbitrary 7- and
// 14-byte payloads (and a few other lengths). Both decoders live across
// inputs, so their CPR memory carries even/odd pairs from one input into the
// next, as a receiver's stream would; they start afresh now and then to keep
// memory bounded.
//
// Input: a sequence of records, each a header byte and a payload:
//   bits 0-1  payload length: 0 → 7, 1 or 2 → 14, 3 → next byte % 17 bytes
//   bit 2     set the parity field right (CRC; for address/parity formats
//             the CRC exclusive-or bytes 1-3), so frames pass the checks
//   bit 3     decode as a Beast Message (receiver clock and receive time)
//             rather than a bare payload received now
//   bits 4-7  time step before the frame: 0, or 2^(n-1) ms; 15 also clears
//             the receiver clock (a frame without a Beast timestamp)
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>

#include "internal/beast/message.h"
#include "internal/beast/crc.h"
#include "internal/modes/decoder.h"

namespace {

using corvane::modes::Aircraft;
using corvane::modes::Decoder;

[[noreturn]] void Fail(const char* what, const Aircraft& ac) {
  std::fprintf(stderr, "decoder_fuzz: %s (ICAO %06X lat %.17g lon %.17g track %lld squawk '%s' callsign '%s')\n", what,
               static_cast<unsigned>(ac.ICAO24), ac.Latitude, ac.Longitude, static_cast<long long>(ac.Track),
               ac.Squawk.c_str(), ac.Callsign.c_str());
  std::abort();
}

// Swallows the dump form's CPR console lines.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct State {
  NullBuffer null_buffer;
  std::ostream null_out{&null_buffer};
  std::unique_ptr<Decoder> server;
  std::unique_ptr<Decoder> dump;
  uint64_t inputs = 0;
  uint64_t beast_clock = 0;  // 12 MHz ticks
  corvane::common::Time base = corvane::common::Time::Now();
  corvane::common::Duration elapsed{};

  void Reset() {
    server = corvane::modes::NewDecoder();
    // Receiver position for surface positions, as a configured source gives.
    server->SetReceiverPosition(51.47, -0.46);
    dump = corvane::modes::NewDecoder(0.0, 0.0);
    dump->SetConsole(&null_out);
  }
};

State& Global() {
  static State* s = [] {
    auto* st = new State;
    st->Reset();
    return st;
  }();
  return *s;
}

bool AddressOverlaid(uint8_t df) { return df == 0 || df == 4 || df == 5 || df == 16 || df == 20 || df == 21; }

void Check(const corvane::common::Result<Aircraft>& r, size_t len) {
  if (!r) {
    if (r.error().message().empty()) Fail("an error without text", Aircraft{});
    return;
  }
  const Aircraft& ac = *r;
  if (len < 7) Fail("a record from a payload under 7 bytes", ac);
  if (ac.ICAO24 > 0xFFFFFF) Fail("an address wider than 24 bits", ac);
  if (!std::isfinite(ac.Latitude) || !std::isfinite(ac.Longitude)) Fail("a position that is not finite", ac);
  if (ac.Latitude < -90 || ac.Latitude > 90 || ac.Longitude < -180 || ac.Longitude > 180) {
    Fail("a position off the globe", ac);
  }
  if (ac.Track < 0 || ac.Track > 360) Fail("a track outside 0..360", ac);
  if (ac.Altitude > 60000 || ac.Altitude < -1300) Fail("an altitude outside the code's range", ac);
  if (!ac.Squawk.empty()) {
    if (ac.Squawk.size() != 4) Fail("a squawk that is not four digits", ac);
    for (char c : ac.Squawk) {
      if (c < '0' || c > '7') Fail("a squawk digit that is not octal", ac);
    }
  }
  if (!ac.Callsign.empty() && ac.Callsign.size() != 8) Fail("a callsign that is not eight characters", ac);
  for (char c : ac.Callsign) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
      Fail("a callsign character that is not printable", ac);
    }
  }
  if (ac.NACp > 15 || ac.NACv > 15 || ac.SIL > 3) Fail("an accuracy category out of range", ac);
  if (!std::isfinite(ac.BaroSetting) || !std::isfinite(ac.SelectedHeading)) Fail("a setting that is not finite", ac);
  // A flight status may say "on the ground" beside an altitude; nothing may
  // set a flag without saying that the record carries it.
  if (ac.OnGround && !ac.GroundKnown) Fail("OnGround from a record that does not carry it", ac);
  if ((ac.Alert || ac.SPI) && !ac.StatusKnown) Fail("Alert or SPI from a record that does not carry them", ac);
}

// The two forms differ in the parity checks and in positions only: a frame
// the dump form takes, the server form takes too, with the same fields.
void Compare(const corvane::common::Result<Aircraft>& server, const corvane::common::Result<Aircraft>& dump) {
  if (!dump) return;
  if (!server) Fail("a frame the dump form decodes but the server form rejects", *dump);
  Aircraft a = *server, b = *dump;
  a.Latitude = b.Latitude = a.Longitude = b.Longitude = 0;
  a.OnGround = b.OnGround = false;
  if (!(a == b)) Fail("the two forms disagree beyond the position", *dump);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  State& st = Global();
  if (++st.inputs % 50000 == 0) st.Reset();

  size_t i = 0;
  while (i < size) {
    const uint8_t h = data[i++];
    size_t len = 7;
    switch (h & 3) {
      case 0: len = 7; break;
      case 1:
      case 2: len = 14; break;
      case 3:
        if (i >= size) return 0;
        len = data[i++] % 17;
        break;
    }
    if (i + len > size) return 0;
    uint8_t frame[16] = {};
    std::copy(data + i, data + i + len, frame);
    i += len;

    if ((h & 4) && len >= 7) {
      const std::span<const uint8_t> body(frame, len - 3);
      uint32_t parity = corvane::beast::ModeSChecksum(body);
      if (AddressOverlaid(frame[0] >> 3)) parity ^= uint32_t{frame[1]} << 16 | uint32_t{frame[2]} << 8 | frame[3];
      frame[len - 3] = static_cast<uint8_t>(parity >> 16);
      frame[len - 2] = static_cast<uint8_t>(parity >> 8);
      frame[len - 1] = static_cast<uint8_t>(parity);
    }

    const unsigned step = h >> 4;
    if (step != 0) {
      const auto ms = std::chrono::milliseconds(1u << (step - 1));
      st.elapsed += ms;
      st.beast_clock = (st.beast_clock + static_cast<uint64_t>(ms.count()) * 12000) & 0xFFFFFFFFFFFFULL;
    }
    const std::span<const uint8_t> payload(frame, len);

    if ((h & 8) && len <= corvane::beast::Payload::kMaxSize) {
      corvane::beast::Message msg;
      msg.Type = len == 14 ? corvane::beast::kTypeModeSLong : corvane::beast::kTypeModeSShort;
      msg.Timestamp = step == 15 ? 0 : st.beast_clock;
      msg.Data = corvane::beast::Payload(payload);
      msg.ReceivedAt = st.base.Add(st.elapsed);
      const auto server = st.server->Decode(msg);
      const auto dump = st.dump->Decode(msg);
      Check(server, len);
      Check(dump, len);
      Compare(server, dump);
    } else {
      const auto server = st.server->Decode(payload);
      const auto dump = st.dump->Decode(payload);
      Check(server, len);
      Check(dump, len);
      Compare(server, dump);
    }
  }
  return 0;
}
