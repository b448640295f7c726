#include "cmd/corvane/config.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "internal/common/host_port.h"
#include "internal/common/log.h"
#include "internal/common/strings.h"

namespace corvane::app {
namespace {

// The whole file, or nothing when it cannot be read (missing, a directory,
// no permission); `why` then says what failed.
std::optional<std::string> ReadWholeFile(const std::string& path, std::string* why = nullptr) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (why) *why = "open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const int err = std::ferror(f) != 0 ? errno : 0;
  std::fclose(f);
  if (err != 0) {
    if (why) *why = "read " + path + ": " + std::strerror(err);
    return std::nullopt;
  }
  return data;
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

// The complaint of an option value that cannot be used, as the option
// parser words it.
ConfigError OptionError(std::string_view flag, std::string_view value, std::string_view why) {
  return ConfigError{
      2, "invalid value \"" + std::string(value) + "\" for flag -" + std::string(flag) + ": " + std::string(why)};
}

ConfigError ApplyServerOption(const std::string& serverAddr, ServerConfig* server) {
  if (serverAddr == ":8080") return {};
  std::string host;
  int port = 0;
  if (!common::ParseListenAddress(serverAddr, &host, &port)) {
    return OptionError("server", serverAddr, "want HOST:PORT, [IPv6]:PORT or :PORT with a port from 1 to 65535");
  }
  server->Host = host;
  server->Port = port;
  return {};
}

std::string OutOfRange(const std::string& key, double value, double lo, double hi) {
  return fmt::format("{} {} is outside {} to {}", key, value, lo, hi);
}

// The first range problem of one source, its keys named under `prefix`.
std::string CheckSource(const SourceConfig& s, const std::string& prefix) {
  // A source that listens may go without a port of its own (it is fed on
  // the shared feeder port); one that is dialled needs one.
  const bool portless = s.Listen && s.Port == 0;
  if (!portless && !common::ValidPort(s.Port)) {
    return OutOfRange(prefix + "port", static_cast<double>(s.Port), 1, 65535);
  }
  if (!(s.Latitude >= -90 && s.Latitude <= 90)) return OutOfRange(prefix + "latitude", s.Latitude, -90, 90);
  if (!(s.Longitude >= -180 && s.Longitude <= 180)) return OutOfRange(prefix + "longitude", s.Longitude, -180, 180);
  if (!(s.SilenceTimeout >= 0 && s.SilenceTimeout <= 86400)) {
    return OutOfRange(prefix + "silence_timeout", s.SilenceTimeout, 0, 86400);
  }
  return "";
}

ConfigError ApplySourcesOption(const std::string& sources, std::vector<SourceConfig>* list) {
  if (sources.empty()) return {};
  for (std::string_view entry : common::Split(sources, ',')) {
    std::vector<std::string_view> f = common::Split(entry, ':');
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
    if (std::string why = CheckSource(s, ""); !why.empty()) {
      return OptionError("sources", sources, "entry \"" + std::string(entry) + "\": " + why);
    }
    list->push_back(std::move(s));
  }
  return {};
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

std::string checkConfigRanges(const Config& cfg) {
  const ServerConfig& srv = cfg.Server;
  if (!common::ValidListenHost(srv.Host)) return "server.host \"" + srv.Host + "\" is no host name or address";
  if (!common::ValidPort(srv.Port)) return OutOfRange("server.port", static_cast<double>(srv.Port), 1, 65535);
  if (srv.BeastOutPort != 0 && !common::ValidPort(srv.BeastOutPort)) {
    return OutOfRange("server.beast_out_port", static_cast<double>(srv.BeastOutPort), 1, 65535) + " (0 is off)";
  }
  if (srv.SbsOutPort != 0 && !common::ValidPort(srv.SbsOutPort)) {
    return OutOfRange("server.sbs_out_port", static_cast<double>(srv.SbsOutPort), 1, 65535) + " (0 is off)";
  }
  if (srv.BeastInPort != 0 && !common::ValidPort(srv.BeastInPort)) {
    return OutOfRange("server.beast_in_port", static_cast<double>(srv.BeastInPort), 1, 65535) + " (0 is off)";
  }
  if (srv.MaxConnectionsPerClient < 1 || srv.MaxConnectionsPerClient > 1000000) {
    return OutOfRange("server.max_connections_per_client", static_cast<double>(srv.MaxConnectionsPerClient), 1,
                      1000000);
  }
  if (cfg.Settings.MaxAircraft < 1 || cfg.Settings.MaxAircraft > 16777216) {
    return OutOfRange("settings.max_aircraft", static_cast<double>(cfg.Settings.MaxAircraft), 1, 16777216);
  }
  for (size_t i = 0; i < cfg.Sources.size(); ++i) {
    // Entries that are not enabled are never used, whatever they hold.
    if (!cfg.Sources[i].Enabled) continue;
    if (std::string why = CheckSource(cfg.Sources[i], fmt::format("sources[{}].", i)); !why.empty()) return why;
  }
  const OriginConfig& o = cfg.Origin;
  if (!(o.Latitude >= -90 && o.Latitude <= 90)) return OutOfRange("origin.latitude", o.Latitude, -90, 90);
  if (!(o.Longitude >= -180 && o.Longitude <= 180)) return OutOfRange("origin.longitude", o.Longitude, -180, 180);
  return "";
}

Config loadConfig(const std::string& configPath, const std::string& serverAddr, const std::string& sources,
                  const std::vector<std::string>& searchPaths, ConfigError* error) {
  ConfigError ignored;
  ConfigError& fail = error != nullptr ? *error : ignored;
  fail = {};
  Config cfg;
  std::string loadedFrom;
  if (!configPath.empty()) {
    // A file asked for by name must be there and must be right.
    std::string why;
    std::optional<std::string> text = ReadWholeFile(configPath, &why);
    if (!text) {
      fail = ConfigError{1, "Failed to read config file: " + why};
      return cfg;
    }
    if (std::string err = decodeConfigJSON(*text, &cfg); !err.empty()) {
      fail = ConfigError{1, "Failed to parse config file: " + err};
      return cfg;
    }
    loadedFrom = configPath;
  } else {
    for (const std::string& path : searchPaths) {
      std::optional<std::string> text = ReadWholeFile(path);
      if (!text) continue;
      // A file that fails keeps what it managed to set, and the search goes on.
      if (!decodeConfigJSON(*text, &cfg).empty()) continue;
      std::printf("Loaded config from %s\n", path.c_str());
      loadedFrom = path;
      break;
    }
  }
  if (std::string why = checkConfigRanges(cfg); !why.empty()) {
    fail = ConfigError{
        1, (loadedFrom.empty() ? "Invalid configuration: " : "Invalid config file " + loadedFrom + ": ") + why};
    return cfg;
  }

  if ((fail = ApplyServerOption(serverAddr, &cfg.Server))) return cfg;
  if ((fail = ApplySourcesOption(sources, &cfg.Sources))) return cfg;

  if (cfg.Sources.empty()) {
    cfg.Sources.push_back(SourceConfig{"default", "Default Receiver", "localhost", 30005, 0, 0, 0, true});
  }
  if (cfg.Origin.Latitude == 0 && cfg.Origin.Longitude == 0) cfg.Origin = calculateDefaultOrigin(cfg.Sources);
  return cfg;
}

}  // namespace corvane::app
