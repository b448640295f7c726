// feedsim's truth file: one JSON line per aircraft per second,
// {"t":..,"icao":"4CA2D6","lat":..,"lon":..,...}; read as it grows.
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "tests/soak/soak.h"

namespace corvane::soak {
namespace {

// The number after "key": in a flat JSON line.
bool Number(const std::string& line, const char* key, double* out) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return false;
  // The key is passed with its quotes and colon, so the number starts right behind it.
  const char* p = line.c_str() + at + std::char_traits<char>::length(key);
  char* end = nullptr;
  *out = std::strtod(p, &end);
  // strtod leaves end at p when it finds no number; *out is then already 0, so callers must heed
  // the result.
  return end != p;
}

}  // namespace

// Reads only what was added since the last call: offset_ counts the bytes taken so far, and
// partial_ keeps a last line whose newline has not been written yet.
void Truth::Refresh() {
  std::ifstream in(path_, std::ios::binary);
  // A file that does not exist yet leaves everything as it was for the next call.
  if (!in) return;
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  offset_ += chunk.size();
  partial_ += chunk;
  size_t start = 0;
  for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = partial_.substr(start, nl - start);
    const size_t icao = line.find("\"icao\":\"");
    // Eight characters of key and six hex digits make 14.
    if (icao == std::string::npos || icao + 14 > line.size()) continue;
    const uint32_t addr = static_cast<uint32_t>(std::strtoul(line.substr(icao + 8, 6).c_str(), nullptr, 16));
    Point p;
    if (!Number(line, "\"lat\":", &p.lat) || !Number(line, "\"lon\":", &p.lon)) continue;
    // Later lines overwrite earlier ones, so only the newest position is kept.
    latest_[addr] = p;
  }
  partial_.erase(0, start);
}

// Haversine distance on a sphere of radius 6371 km; one degree of latitude gives about 111.2 km.
double Truth::DistanceKm(uint32_t icao, double lat, double lon) const {
  auto it = latest_.find(icao);
  if (it == latest_.end()) return -1;
  constexpr double kRad = M_PI / 180;
  const double dlat = (lat - it->second.lat) * kRad, dlon = (lon - it->second.lon) * kRad;
  const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(lat * kRad) * std::cos(it->second.lat * kRad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  // Rounding could push the root just above 1, where asin returns NaN.
  return 2 * 6371 * std::asin(std::min(1.0, std::sqrt(a)));
}

}  // namespace corvane::soak
