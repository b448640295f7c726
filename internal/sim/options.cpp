/*
 * Turns option text into checked values: positions, listen addresses, receiver lists and bounded
 * numbers. Bad input comes back as an error that quotes the text, and lists fail as a whole on
 * their first bad entry.
 */
#include "internal/sim/options.h"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "internal/beast/tcp.h"
#include "internal/common/strings.h"

namespace corvane::sim {
namespace {

std::string_view Trim(std::string_view s) { return common::Trim(s, " "); }

bool ToDouble(std::string_view s, double* out) {
  if (s.empty()) return false;
  // from_chars does not accept a leading plus sign.
  if (s.front() == '+') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The end check rejects trailing text such as "12km", and isfinite rejects "inf" and "nan",
  // which from_chars parses.
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(*out);
}

}  // namespace

common::Result<LatLon> ParseLatLon(std::string_view text) {
  const auto parts = common::Split(text, ',', " ");
  LatLon p;
  if (parts.size() != 2 || !ToDouble(parts[0], &p.lat) || !ToDouble(parts[1], &p.lon) || std::fabs(p.lat) > 90 ||
      std::fabs(p.lon) > 180) {
    return common::Error::New(fmt::format("invalid position {:?}: want lat,lon in degrees", text));
  }
  return p;
}

common::Result<std::vector<std::string>> ParseListen(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view part : common::Split(text, ',', " ")) {
    std::string host, port;
    if (!beast::SplitHostPort(part, &host, &port) || port.empty()) {
      return common::Error::New(fmt::format("invalid listen address {:?}: want host:port", part));
    }
    out.emplace_back(part);
  }
  return out;
}

common::Result<std::vector<LatLon>> ParseReceivers(std::string_view text) {
  std::vector<LatLon> out;
  // Blank text is an empty list, not an error.
  if (Trim(text).empty()) return out;
  // Entries are split at semicolons because the comma already separates latitude from longitude.
  for (std::string_view part : common::Split(text, ';', " ")) {
    auto p = ParseLatLon(part);
    if (!p) return p.error();
    out.push_back(*p);
  }
  return out;
}

common::Result<double> ParseNumber(std::string_view name, std::string_view text, double lo, double hi) {
  double v = 0;
  // Both bounds are allowed values.
  if (!ToDouble(Trim(text), &v) || v < lo || v > hi) {
    return common::Error::New(
        fmt::format("invalid value {:?} for -{}: want a number from {} to {}", text, name, lo, hi));
  }
  return v;
}

std::vector<LatLon> DefaultReceivers(LatLon origin, size_t count) {
  if (count == 1) return {origin};
  std::vector<LatLon> out;
  // Spaced evenly on a 30 km circle: three receivers lie at bearings 0, 120 and 240. A count of 0
  // gives an empty list.
  for (size_t i = 0; i < count; ++i) out.push_back(Destination(origin, 360.0 * i / count, 30.0));
  return out;
}

}  // namespace corvane::sim
