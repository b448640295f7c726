// The decoded column, the verbose block and the statistics block.
#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "cmd/feedprobe/dumper.h"
#include "cmd/feedprobe/format.h"
#include "internal/modes/aircraft.h"

#include "internal/modes/decoder.h"

namespace corvane::feedprobe {

// Finishes the row that displayMessage left open, so each path through here must end the line. A
// failed decode costs only this row's last column and its place in the aircraft list; nothing is
// returned, and the read loop carries on.
void BeastDumper::decodeAndDisplay(const beast::Message& msg) {
  // The decoder's own CPR lines land here, between the fixed columns and the decoded column.
  auto aircraft = decoder_->Decode(msg);
  if (!aircraft) {
    if (config_.Verbose) {
      out_ << fmt::format("Decode error: {}\n", aircraft.error().message());
    } else {
      out_ << "(decode failed)\n";
    }
    return;
  }
  stats_.aircraftSeen.insert(aircraft->ICAO24);
  out_ << formatAircraftInfo(*aircraft) << '\n';
  if (config_.Verbose) displayVerboseInfo(msg, *aircraft);
}

// Zero and the empty string stand for "not known" here, so an altitude or vertical rate of exactly
// 0 prints no line.
void BeastDumper::displayVerboseInfo(const beast::Message& msg, const modes::Aircraft& a) {
  out_ << "    Message Details:\n";
  out_ << fmt::format("      Raw Data: {}\n", formatHexData(msg.Data));
  out_ << fmt::format("      Timestamp: {}\n", common::FormatLocalHMSMillis(msg.ReceivedAt.wall));
  out_ << fmt::format("      Signal: {:.2f} dBFS\n", msg.GetSignalStrength());
  out_ << "    Aircraft Data:\n";
  if (!a.Callsign.empty()) out_ << fmt::format("      Callsign: {}\n", a.Callsign);
  // Left out only when both are zero: latitude 0 with longitude 9.5 still prints.
  if (a.Latitude != 0 || a.Longitude != 0)
    out_ << fmt::format("      Position: {:.6f}, {:.6f}\n", a.Latitude, a.Longitude);
  if (a.Altitude != 0) out_ << fmt::format("      Altitude: {} ft\n", a.Altitude);
  if (a.GroundSpeed != 0 || a.Track != 0)
    out_ << fmt::format("      Speed/Track: {} kt @ {}\u00b0\n", a.GroundSpeed, a.Track);
  if (a.VerticalRate != 0) out_ << fmt::format("      Vertical Rate: {} ft/min\n", a.VerticalRate);
  if (!a.Squawk.empty()) out_ << fmt::format("      Squawk: {}\n", a.Squawk);
  if (!a.Category.empty()) out_ << fmt::format("      Category: {}\n", a.Category);
  out_ << '\n';
}

// Called once on each way out of parseMessages, before it returns.
void BeastDumper::displayStatistics() {
  // The clock started in the constructor, so time spent connecting or opening the file counts too
  // and lowers the rate.
  const common::Duration elapsed = common::Time::Now().Since(stats_.startTime);
  out_ << "\nStatistics:\n===========\n";
  out_ << fmt::format("Total messages: {}\n", stats_.totalMessages);
  out_ << fmt::format("Valid messages: {}\n", stats_.validMessages);
  out_ << fmt::format("Unique aircraft: {}\n", stats_.aircraftSeen.size());
  out_ << fmt::format("Duration: {}\n", common::FormatCompactDuration(elapsed));
  // Fractions of a second are kept: 300 messages in 1500 ms give 300 / 1.5 = 200.0 msg/sec.
  const double secs = std::chrono::duration<double>(elapsed).count();
  if (stats_.totalMessages > 0 && secs > 0) {
    out_ << fmt::format("Message rate: {:.1f} msg/sec\n", static_cast<double>(stats_.totalMessages) / secs);
  }
  if (!stats_.aircraftSeen.empty()) {
    out_ << "\nAircraft seen:\n";
    // The set iterates in ascending order, one line per address, padded with zeros: 0x4CA prints
    // as 0004CA.
    for (uint32_t addr : stats_.aircraftSeen) out_ << fmt::format("  {:06X}\n", addr);
  }
  out_ << std::flush;
}

}  // namespace corvane::feedprobe
