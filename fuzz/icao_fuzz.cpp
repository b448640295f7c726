// The ICAO address of /api/aircraft/{icao}: ParseICAO against a plain
// reading of the rule (hex digits of either case, leading zeros allowed, a
// value that fits 32 bits), and the route's answer for the same text.
//
// Input: the path variable's text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "assets/static.h"
#include "internal/common/strings.h"
#include "tests/support/test_clock.h"
#include "internal/merger/merger.h"
#include "internal/server/http.h"
#include "internal/server/server.h"

namespace {

constexpr uint32_t kKnown = 0x4CA2D6;

[[noreturn]] void Fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "icao_fuzz: %s (input '%.*s')\n", what, static_cast<int>(in.size()), in.data());
  std::abort();
}

std::optional<uint32_t> Reference(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  if (s.size() > 8) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(std::string(s), nullptr, 16));
}

struct World {
  // Time stands still, so the aircraft never go stale while the fuzzer runs.
  corvane::common::testing::FakeClock clock{corvane::common::Time::Now()};
  std::unique_ptr<corvane::merger::Merger> merger = corvane::merger::NewMerger(clock);
  std::unique_ptr<corvane::server::Server> server;
  corvane::server::Handler handler;

  World() {
    corvane::modes::Aircraft a;
    a.ICAO24 = kKnown;
    merger->UpdateAircraft("rx1", a, -10, clock.Now());
    server = corvane::server::NewServer(0, *merger, corvane::assets::Static, {});
    handler = server->setupRoutes();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::optional<uint32_t> got = corvane::common::ParseICAO(in);
  if (got != Reference(in)) Fail("ParseICAO differs from the reference", in);

  // The same text as the path variable of a GET.
  if (in.empty() || in.find('/') != std::string_view::npos || in == "." || in == "..") return 0;
  static World* world = new World;
  corvane::server::Request r;
  r.method = "GET";
  if (!corvane::server::parseTarget("/api/aircraft/" + corvane::server::escapePath(in), &r)) {
    Fail("an escaped path that does not parse", in);
  }
  corvane::server::Response w;
  world->handler(w, r);
  const int want = !got ? 400 : *got == kKnown ? 200 : 404;
  if (w.status != want) Fail("the route's status does not follow ParseICAO", in);
  if (want == 400 && w.body != "Invalid ICAO address\n") Fail("400 without its text", in);
  if (want == 404 && w.body != "Aircraft not found\n") Fail("404 without its text", in);
  return 0;
}
