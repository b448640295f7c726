/*
 * Polls a running server's JSON endpoints and joins two answers into one snapshot. Connection
 * failures, other statuses and unparsable bodies all become an empty optional, which the waits
 * take as a reason to poll again.
 */
#include "tests/support/picture.h"

#include <chrono>

#include "tests/support/eventually.h"
#include "tests/support/http_client.h"

namespace corvane::testing {

using json = nlohmann::json;

std::optional<json> GetJson(const std::string& http, const std::string& path) {
  const HttpResponse r = HttpGet(http, path, std::chrono::seconds(5));
  if (r.status != 200) return std::nullopt;
  json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool WaitServing(const std::string& http) {
  return Eventually([&] { return GetJson(http, "/api/stats").has_value(); });
}

Picture WaitPicture(const std::string& http, const std::function<bool(const Picture&)>& done) {
  Picture last;
  Eventually([&] {
    auto a = GetJson(http, "/api/aircraft");
    auto s = GetJson(http, "/api/stats");
    if (!a || !s) return false;
    Picture p;
    p.aircraft = (*a)["aircraft"];
    p.stats = std::move(*s);
    // An aircraft with two sources adds one to by_source_count[2].
    for (const auto& [icao, ac] : p.aircraft.items()) ++p.by_source_count[ac["sources"].size()];
    // Stored before `done` is asked, so a rejected picture is still returned after a time-out.
    last = std::move(p);
    return done(last);
  });
  return last;
}

}  // namespace corvane::testing
