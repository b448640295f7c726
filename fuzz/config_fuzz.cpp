// Configuration loader on arbitrary file text and option values: the JSON
// decoder alone, and loadConfig through -config and through the default
// search.
//
// Input: the file's text, a 0x00 byte, the -server value, a 0x00 byte, the
// -sources value (missing parts are empty).
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/corvane/config.h"

namespace {

using corvane::app::Config;
using corvane::app::SourceConfig;

int g_stderr = -1;  // the real standard error, for our own complaints
int g_devnull = -1;
std::string g_path;  // the configuration file the loader reads

[[noreturn]] void Fail(const char* what) {
  std::string line = std::string("config_fuzz: ") + what + "\n";
  (void)!::write(g_stderr, line.data(), line.size());
  std::abort();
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

// loadConfig with its log line ("Failed to parse config file") silenced.
Config Load(const std::string& path, const std::string& server, const std::string& sources,
            const std::vector<std::string>& search) {
  std::fflush(stderr);
  ::dup2(g_devnull, 2);
  // The default search prints "Loaded config from" on standard output.
  const int saved_out = ::dup(1);
  ::dup2(g_devnull, 1);
  Config cfg = corvane::app::loadConfig(path, server, sources, search);
  std::fflush(stdout);
  ::dup2(saved_out, 1);
  ::close(saved_out);
  ::dup2(g_stderr, 2);
  return cfg;
}

void CheckLoaded(const Config& cfg, const std::string& server, const std::string& sources, const Config& fromFile) {
  if (cfg.Sources.empty()) Fail("no source after loading");

  // -sources entries of four fields or more come after the file's, enabled.
  std::vector<std::vector<std::string_view>> entries;
  if (!sources.empty()) {
    for (std::string_view e : Split(sources, ',')) {
      std::vector<std::string_view> f = Split(e, ':');
      if (f.size() >= 4) entries.push_back(std::move(f));
    }
  }
  const size_t file_count = fromFile.Sources.size();
  if (file_count + entries.size() == 0) {
    if (cfg.Sources.size() != 1 || cfg.Sources[0].ID != "default" || cfg.Sources[0].Port != 30005) {
      Fail("no configured source but no default receiver");
    }
  } else {
    if (cfg.Sources.size() != file_count + entries.size()) Fail("sources lost or invented");
    for (size_t k = 0; k < file_count; ++k) {
      if (!(cfg.Sources[k] == fromFile.Sources[k])) Fail("a file source changed by the options");
    }
    for (size_t k = 0; k < entries.size(); ++k) {
      const SourceConfig& s = cfg.Sources[file_count + k];
      if (!s.Enabled || s.ID != entries[k][0] || s.Name != entries[k][1] || s.Host != entries[k][2]) {
        Fail("a -sources entry taken wrongly");
      }
      if (!std::isfinite(s.Latitude) || !std::isfinite(s.Longitude) || !std::isfinite(s.Altitude)) {
        Fail("a -sources position that is not finite");
      }
    }
  }

  // -server: exactly two pieces set the host; anything else keeps the file's.
  const std::vector<std::string_view> pieces = Split(server, ':');
  if (server != ":8080" && pieces.size() == 2) {
    if (cfg.Server.Host != pieces[0]) Fail("-server host not taken");
  } else if (!(cfg.Server == fromFile.Server)) {
    Fail("an unusable -server value changed the server settings");
  }
  if (!(cfg.Settings == fromFile.Settings)) Fail("settings changed by the options");

  if (fromFile.Origin.Latitude == 0 && fromFile.Origin.Longitude == 0) {
    if (!(cfg.Origin == corvane::app::calculateDefaultOrigin(cfg.Sources))) Fail("default origin not applied");
  } else if (!(cfg.Origin == fromFile.Origin)) {
    Fail("configured origin changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_stderr = ::dup(2);
  g_devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Sanitizer reports reach the real standard error while it is silenced.
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(g_stderr)));
  char tmpl[] = "/tmp/corvane-config-fuzz-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) Fail("no temporary file");
  ::close(fd);
  g_path = tmpl;
  std::atexit([] { ::unlink(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t a = in.find('\0');
  const std::string text(in.substr(0, a));
  std::string server = ":8080";
  std::string sources;
  if (a != std::string_view::npos) {
    const std::string_view rest = in.substr(a + 1);
    const size_t b = rest.find('\0');
    server.assign(rest.substr(0, b));
    if (b != std::string_view::npos) sources.assign(rest.substr(b + 1));
  }

  // The decoder alone: invalid JSON changes nothing; decoding is idempotent.
  Config once;
  const std::string err = corvane::app::decodeConfigJSON(text, &once);
  if (!nlohmann::json::accept(text)) {
    if (err.empty()) Fail("invalid JSON accepted");
    if (!(once == Config{})) Fail("invalid JSON changed the record");
  }
  Config twice = once;
  if (corvane::app::decodeConfigJSON(text, &twice) != err) Fail("a second decode gave another error");
  if (!(twice == once)) Fail("decoding twice differs from decoding once");

  // The loader through -config and through the search, from the same file.
  std::FILE* f = std::fopen(g_path.c_str(), "wb");
  if (f == nullptr) Fail("cannot write the temporary file");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);

  const Config named = Load(g_path, server, sources, {});
  CheckLoaded(named, server, sources, once);

  const Config searched = Load("", server, sources, {"/nonexistent/corvane.json", g_path});
  CheckLoaded(searched, server, sources, once);
  if (err.empty() && !(searched == named)) Fail("the search and -config load the same file differently");
  return 0;
}
