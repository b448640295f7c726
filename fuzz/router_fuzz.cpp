// The web server's complete request handler (CORS layer, router, REST
// handlers, static files) on arbitrary methods and request targets, over a
// merger holding a few aircraft and receivers.
//
// Input, by its first byte:
//   even: raw request bytes for Beast's HTTP parser; method and target reach
//         the handler as the HTTP session hands them on
//   odd:  free text "METHOD\nTARGET", no parser in front
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "assets/static.h"
#include "tests/support/test_clock.h"
#include "internal/merger/merger.h"
#include "internal/server/http.h"
#include "internal/server/server.h"

namespace {

namespace http = boost::beast::http;
using corvane::server::Request;
using corvane::server::Response;

// Standard error as it was, and /dev/null to put in its place while a
// handler runs; sanitizer reports always go to the real one.
struct QuietStderr {
  int saved = ::dup(2);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  QuietStderr() { __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(saved))); }
};
QuietStderr& Quiet() {
  static QuietStderr* q = new QuietStderr;
  return *q;
}

[[noreturn]] void Fail(const char* what, const Request& r, const Response& w) {
  ::dup2(Quiet().saved, 2);
  std::fprintf(stderr, "router_fuzz: %s (method '%s' target '%s' path '%s' status %d)\n", what, r.method.c_str(),
               r.target.c_str(), r.path.c_str(), w.status);
  std::abort();
}

struct World {
  // Time stands still, so the aircraft never go stale while the fuzzer runs.
  corvane::common::testing::FakeClock clock{corvane::common::Time::Now()};
  std::unique_ptr<corvane::merger::Merger> merger = corvane::merger::NewMerger(clock);
  std::unique_ptr<corvane::server::Server> server;
  corvane::server::Handler handler;

  World() {
    auto rx1 = std::make_shared<corvane::merger::SourceConfig>();
    rx1->ID = "rx1";
    rx1->Name = "Roof";
    rx1->Latitude = 51.5;
    rx1->Longitude = -0.1;
    merger->AddSource(*rx1);
    auto rx2 = std::make_shared<corvane::merger::SourceConfig>();
    rx2->ID = "rx \"2\"";
    rx2->Name = "Mast <\xff\xfe>";  // names come from the configuration as they are
    merger->AddSource(*rx2);

    corvane::modes::Aircraft a;
    a.ICAO24 = 0x4CA2D6;
    a.Callsign = "RYR12AB ";
    a.Latitude = 51.6;
    a.Longitude = -0.3;
    a.Altitude = 36000;
    merger->UpdateAircraft("rx1", a, -12.5, clock.Now());
    merger->UpdateAircraft("rx \"2\"", a, -20.0, clock.Now());
    corvane::modes::Aircraft b;
    b.ICAO24 = 0x000001;
    b.Squawk = "7700";
    merger->UpdateAircraft("rx1", b, -30.0, clock.Now());
    server = corvane::server::NewServer(0, *merger, corvane::assets::Static,
                                        corvane::server::OriginConfig{51.47, -0.46, "Home"});
    handler = server->setupRoutes();
  }
};

World& TheWorld() {
  static World* w = new World;
  return *w;
}

// The routes limited to GET.
bool IsApiRoute(std::string_view path) {
  static constexpr std::string_view kExact[] = {"/api/aircraft",       "/api/debug/aircraft", "/api/sources",
                                                "/api/stats",          "/api/origin",         "/data/aircraft.json",
                                                "/data/receiver.json", "/data/stats.json",    "/metrics"};
  for (std::string_view e : kExact) {
    if (path == e) return true;
  }
  for (std::string_view prefix : {"/api/aircraft/", "/api/coverage/", "/api/heatmap/"}) {
    if (path.starts_with(prefix)) {
      std::string_view var = path.substr(prefix.size());
      if (!var.empty() && var.find('/') == std::string_view::npos) return true;
    }
  }
  return false;
}

void Check(Request& r) {
  Response w;
  const std::string method = r.method;
  const std::string path = r.path;
  // Refused WebSocket handshakes log a line each: not onto the console.
  std::fflush(stderr);
  ::dup2(Quiet().devnull, 2);
  TheWorld().handler(w, r);
  ::dup2(Quiet().saved, 2);
  if (w.upgrade) return;  // a WebSocket handshake: the connection would leave the HTTP server here

  if (w.headers.Get("Access-Control-Allow-Origin") != "*" ||
      w.headers.Get("Access-Control-Allow-Methods") != "GET, HEAD, OPTIONS" ||
      w.headers.Get("Access-Control-Allow-Headers") != "Content-Type, Authorization") {
    Fail("an answer without the CORS headers", r, w);
  }
  if (method == "OPTIONS") {
    if (w.status != 200 || !w.body.empty()) Fail("OPTIONS not answered 200 with an empty body", r, w);
    return;
  }
  const std::string clean = corvane::server::cleanPath(path);
  if (clean != path) {
    if (w.status != 301) Fail("an unclean path not redirected", r, w);
    Request back;
    if (!corvane::server::parseTarget(w.headers.Get("Location"), &back)) Fail("a Location that does not parse", r, w);
    if (back.path != clean) Fail("a Location that is not the cleaned path", r, w);
    if (back.has_query != r.has_query || back.raw_query != r.raw_query) Fail("a redirect that lost the query", r, w);
    if (!w.body.empty()) Fail("a 301 with a body", r, w);
    return;
  }
  switch (w.status) {
    case 200:
      if (w.headers.Get("Content-Type") == "application/json") {
        if (w.body.empty() || w.body.back() != '\n') Fail("a JSON body without its line feed", r, w);
        if (!nlohmann::json::accept(w.body)) Fail("a JSON body that does not parse", r, w);
      }
      if (IsApiRoute(path) && method != "GET") Fail("a non-GET API request served", r, w);
      break;
    case 405:
      if ((!IsApiRoute(path) && path != "/ws") || method == "GET")
        Fail("405 for a request that matches its route", r, w);
      // The router's 405 is empty; the WebSocket handshake's has its status text.
      if (path != "/ws" && !w.body.empty()) Fail("a 405 with a body", r, w);
      break;
    case 404:
      if (w.body.empty() || w.body.back() != '\n') Fail("a 404 without its text", r, w);
      if (w.headers.Get("Content-Type") != "text/plain; charset=utf-8") Fail("a 404 without the text type", r, w);
      break;
    case 400:
      if (!path.starts_with("/api/aircraft/") && path != "/ws") Fail("400 outside the ICAO route", r, w);
      break;
    case 403:
    case 426:
    case 500:
    case 501:
      if (path != "/ws") Fail("a WebSocket answer outside /ws", r, w);
      break;
    default: Fail("an unexpected status", r, w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  Request r;

  if ((data[0] & 1) == 0) {
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.header_limit(64 * 1024);
    parser.body_limit(64 * 1024);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (!parser.is_header_done()) return 0;
    auto& req = parser.get();
    r.method = std::string(req.method_string());
    if (req.target() == "*" && req.method() == http::verb::options) {
      r.target = r.path = "*";
    } else if (!corvane::server::parseTarget(req.target(), &r)) {
      return 0;  // the session answers 400 before any handler
    }
    for (const auto& field : req) r.headers.Add(field.name_string(), field.value());
  } else {
    const size_t nl = in.find('\n');
    if (nl == std::string_view::npos) return 0;
    r.method.assign(in.substr(0, nl));
    if (!corvane::server::parseTarget(in.substr(nl + 1), &r)) return 0;
  }
  Check(r);
  return 0;
}
