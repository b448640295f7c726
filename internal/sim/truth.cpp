/*
 * Writes the state of a fleet as JSON lines to a file that the writer owns from Open until its
 * destructor.
 */
#include "internal/sim/truth.h"

#include <cerrno>
#include <cmath>
#include <memory>

#include <fmt/format.h>

namespace corvane::sim {

// The callsign goes in unescaped, so it must hold no quote or backslash. The squawk prints in
// octal: 07700 becomes "7700".
std::string TruthLine(double unix_time, const SimAircraft& a) {
  return fmt::format(R"({{"t":{:.3f},"icao":"{:06X}","callsign":"{}","lat":{:.6f},"lon":{:.6f},"alt":{},"ground":{},)"
                     R"("speed":{:.1f},"track":{:.1f},"squawk":"{:04o}"}})",
                     unix_time, a.id.icao, a.id.callsign, a.pos.lat, a.pos.lon, std::lround(a.alt_ft),
                     a.on_ground ? "true" : "false", a.speed_kt, a.track_deg, a.squawk());
}

common::Result<std::unique_ptr<TruthWriter>> TruthWriter::Open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return common::Error::FromErrno(errno, "cannot create " + path);
  // The constructor is private, which rules out make_unique. A writer exists only with an open
  // file, so the destructor closes without a check.
  return std::unique_ptr<TruthWriter>(new TruthWriter(f));
}

TruthWriter::~TruthWriter() { std::fclose(f_); }

void TruthWriter::Write(double unix_time, const std::vector<SimAircraft>& fleet) {
  std::string text;
  for (const SimAircraft& a : fleet) {
    text += TruthLine(unix_time, a);
    text += '\n';
  }
  std::fwrite(text.data(), 1, text.size(), f_);
  std::fflush(f_);
}

}  // namespace corvane::sim
