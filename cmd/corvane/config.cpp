#include "cmd/corvane/config.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string_view>

#include "internal/common/log.h"

namespace corvane::app {
namespace {

// The whole file, or nothing when it cannot be read (missing, a directory).
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return data;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// A leading decimal integer: blanks, an optional sign, digits; whatever
// follows the digits is ignored. Nothing when no digit comes first or the
// value does not fit.
std::optional<int64_t> ScanInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return std::nullopt;
  std::string_view tok = s.substr(start, i - start);
  if (tok.front() == '+') tok.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (ec != std::errc() || end != tok.data() + tok.size()) return std::nullopt;
  return v;
}

// The whole field as a finite decimal number, else 0. A text such as "nan"
// or "1e999" counts as no number: such a position would make every JSON body
// that carries it impossible to write.
double ParseFloatOrZero(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return 0;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

void ApplyServerOption(const std::string& serverAddr, ServerConfig* server) {
  if (serverAddr == ":8080") return;
  std::vector<std::string_view> parts = Split(serverAddr, ':');
  if (parts.size() != 2) return;
  server->Host = std::string(parts[0]);
  if (auto port = ScanInt(parts[1])) server->Port = *port;
}

void ApplySourcesOption(const std::string& sources, std::vector<SourceConfig>* list) {
  if (sources.empty()) return;
  for (std::string_view entry : Split(sources, ',')) {
    std::vector<std::string_view> f = Split(entry, ':');
    if (f.size() < 4) continue;
    SourceConfig s;
    s.ID = std::string(f[0]);
    s.Name = std::string(f[1]);
    // "listen" in place of a host: the receiver connects in, to this port.
    s.Listen = f[2] == "listen";
    if (!s.Listen) s.Host = std::string(f[2]);
    s.Port = ScanInt(f[3]).value_or(0);
    if (f.size() > 4) s.Latitude = ParseFloatOrZero(f[4]);
    if (f.size() > 5) s.Longitude = ParseFloatOrZero(f[5]);
    if (f.size() > 6) s.Altitude = ParseFloatOrZero(f[6]);
    s.Enabled = true;
    list->push_back(std::move(s));
  }
}

}  // namespace

OriginConfig calculateDefaultOrigin(const std::vector<SourceConfig>& sources) {
  double lat = 0, lon = 0;
  int n = 0;
  for (const SourceConfig& s : sources) {
    if (!s.Enabled || (s.Latitude == 0 && s.Longitude == 0)) continue;
    lat += s.Latitude;
    lon += s.Longitude;
    ++n;
  }
  if (n == 0) return OriginConfig{51.47, -0.46, "Default Origin"};
  return OriginConfig{lat / n, lon / n, "Calculated Origin"};
}

Config loadConfig(const std::string& configPath, const std::string& serverAddr, const std::string& sources,
                  const std::vector<std::string>& searchPaths) {
  Config cfg;
  if (!configPath.empty()) {
    if (std::optional<std::string> text = ReadWholeFile(configPath)) {
      std::string err = decodeConfigJSON(*text, &cfg);
      if (!err.empty()) common::log::Printf("Failed to parse config file: {}", err);
    }
  } else {
    for (const std::string& path : searchPaths) {
      std::optional<std::string> text = ReadWholeFile(path);
      if (!text) continue;
      // A file that fails keeps what it managed to set, and the search goes on.
      if (!decodeConfigJSON(*text, &cfg).empty()) continue;
      std::printf("Loaded config from %s\n", path.c_str());
      break;
    }
  }

  ApplyServerOption(serverAddr, &cfg.Server);
  ApplySourcesOption(sources, &cfg.Sources);

  if (cfg.Sources.empty()) {
    cfg.Sources.push_back(SourceConfig{"default", "Default Receiver", "localhost", 30005, 0, 0, 0, true});
  }
  if (cfg.Origin.Latitude == 0 && cfg.Origin.Longitude == 0) cfg.Origin = calculateDefaultOrigin(cfg.Sources);
  return cfg;
}

}  // namespace corvane::app
