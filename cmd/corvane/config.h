// Configuration of corvane: built-in defaults, then a JSON file, then the
// -server and -sources options, then a default receiver and origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/merger/source_config.h"
#include "internal/server/origin.h"

namespace corvane::app {

struct ServerConfig {
  std::string Host;  // where the web server and the outputs listen; "" every interface
  int64_t Port = 8080;
  // TCP port of the Beast output of every merged frame; 0 leaves it off.
  int64_t BeastOutPort = 0;
  // TCP port of the BaseStation (SBS) output of every merged frame; 0 leaves it off.
  int64_t SbsOutPort = 0;
  // Map tile URL template for the page; empty keeps the page's default.
  std::string TileURL = {};
  // The shared port that any allowed Beast feeder may connect to; 0 leaves
  // it off.
  int64_t BeastInPort = 0;
  // Networks (CIDR) that feeders may connect from; none given: loopback and
  // the private ranges.
  std::optional<std::vector<std::string>> BeastInAllow = std::nullopt;
  // Feeder connections open at once, over every feeder port.
  int64_t BeastInMaxConnections = 256;
  // Connections one client address may hold open at once.
  int64_t MaxConnectionsPerClient = 64;
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// One receiver: the type the merger and the clients take.
using SourceConfig = merger::SourceConfig;

// The first three are parsed and never applied: the merger and the push run
// with fixed values.
struct Settings {
  int64_t HistoryLimit = 500;
  int64_t StaleTimeout = 60;
  int64_t UpdateRate = 1;
  // Aircraft tracked at most; records of further new addresses are refused.
  int64_t MaxAircraft = 20000;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The map's reference point: the type the web server takes.
using OriginConfig = server::OriginConfig;

struct Config {
  ServerConfig Server;
  std::vector<SourceConfig> Sources;
  app::Settings Settings;
  OriginConfig Origin;
  friend bool operator==(const Config&, const Config&) = default;
};

// Files tried in order when no -config is given.
inline const std::vector<std::string> kConfigSearchPaths = {"config.json", "corvane.json", "/etc/corvane/config.json"};

// What ends the program instead of a configuration: a named -config that
// cannot be read or does not parse, a value out of its range (status 1,
// a log line), or an option value that is not usable (status 2, a
// complaint before the usage text).
struct ConfigError {
  int status = 0;  // 0: none
  std::string message;
  explicit operator bool() const { return status != 0; }
};

// The values of -config, -server and -sources to a finished Config. A file of
// the default search that cannot be read or parsed is passed over; problems
// that end the program go into `error` (when given) and the record is then
// not to be used.
Config loadConfig(const std::string& configPath, const std::string& serverAddr, const std::string& sources,
                  const std::vector<std::string>& searchPaths = kConfigSearchPaths, ConfigError* error = nullptr);

// The first value of the file's record that is out of its range, as
// "sources[1].latitude 500 is outside -90 to 90"; "" when all are fine.
std::string checkConfigRanges(const Config& cfg);

// The mean position of the enabled sources that have one, "Calculated
// Origin"; without any, 51.47, -0.46 "Default Origin".
OriginConfig calculateDefaultOrigin(const std::vector<SourceConfig>& sources);

// Decodes JSON text into `cfg` as a lenient decoder would: keys match fields
// without regard to letter case, unknown keys are ignored, a value of the
// wrong type is left out while the other keys still apply. Returns the
// first problem as text, or "" when there was none. Invalid JSON changes
// nothing.
std::string decodeConfigJSON(const std::string& text, Config* cfg);

}  // namespace corvane::app
