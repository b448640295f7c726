// corvane's picture as the process tests read it over HTTP: JSON answers and
// a bounded wait for a picture that satisfies a test.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::testing {

// GET `path` from `http` ("127.0.0.1:port") as JSON; nothing unless a 200 with JSON.
std::optional<nlohmann::json> GetJson(const std::string& http, const std::string& path);

// True once corvane at `http` answers /api/stats (bounded).
bool WaitServing(const std::string& http);

// /api/aircraft and /api/stats read together.
struct Picture {
  nlohmann::json aircraft;  // ICAO -> aircraft
  nlohmann::json stats;
  std::map<size_t, int> by_source_count;  // number of sources hearing -> aircraft
};

// Reads the picture until `done` holds for it (bounded); the last picture read
// either way, so the test's own checks say what was missing.
Picture WaitPicture(const std::string& http, const std::function<bool(const Picture&)>& done);

}  // namespace corvane::testing
