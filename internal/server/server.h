// Server: the web server of corvane. One TCP port on every interface serves
// the REST API under /api, the WebSocket push at /ws and the embedded web
// client, all through one router behind a CORS layer. The handler groups
// are classes of their own, each given only what it needs; the Server
// builds and owns them and puts their routes into the router.
//
//   auto srv = server::NewServer(8080, merger, assets::Static, origin);
//   std::thread t([&] { common::Error err = srv->Start(); ... });
//   ...
//   srv->Stop();  // graceful, at most 5 seconds
//   t.join();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "assets/static.h"
#include "internal/common/error.h"
#include "internal/merger/merger.h"
#include "internal/server/http.h"
#include "internal/server/metrics.h"
#include "internal/server/metrics_routes.h"
#include "internal/server/readsb_routes.h"
#include "internal/server/rest.h"
#include "internal/server/static_files.h"
#include "internal/server/origin.h"

namespace corvane::server {

class HttpServer;
class WebSocketPush;

// Where and how the web server listens, beside its port.
struct ListenOptions {
  std::string host;                                  // "" every interface; else a name or an address
  int maxConnectionsPerClient = 64;                  // open at once from one client address
  std::chrono::milliseconds requestDeadline{10000};  // for a whole request
};

// The result Start returns once Stop has been called.
bool IsServerClosed(const common::Error& err);

// Graceful shutdown deadline of Stop.
inline constexpr std::chrono::seconds kShutdownTimeout{5};

class Server {
 public:
  // Stores its arguments; opens no socket and starts no task. `merger` and
  // `staticFiles` must outlive the server.
  // `tileURL` is the page's map tile URL template, served with the origin;
  // empty: the page's built-in default.
  Server(int port, merger::Merger& merger, const assets::FileSystem& staticFiles, OriginConfig origin,
         ListenOptions listen = {}, std::string tileURL = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the push tasks, listens and serves; blocks until Stop. Returns the
  // listening error at once when the port cannot be opened, otherwise the
  // server-closed result (IsServerClosed) after Stop.
  common::Error Start();
  // Ends the push tasks and shuts the HTTP server down: the listening socket
  // closes at once, idle connections close, requests in progress get up to
  // kShutdownTimeout (or `deadline`) to finish. WebSocket connections stay
  // open.
  void Stop(std::chrono::milliseconds deadline = kShutdownTimeout);

  // The port Start listens on (useful with port 0). Waits up to `limit` for
  // Start to have listened; 0 when it failed, has not got there, or stopped.
  uint16_t WaitListening(std::chrono::milliseconds limit) const;
  // Open WebSocket connections of the push.
  size_t WebSocketClients() const;
  // Counters for /metrics and /data/stats.json; the program attaches the
  // receivers' and the Beast output's here before Start.
  Metrics& metrics() { return metrics_; }

  // The complete request handler: the routes behind the CORS layer. Needs no
  // socket, so tests can drive it directly.
  Handler setupRoutes();

 private:
  const int port_;
  const OriginConfig origin_;
  const std::string tile_url_;
  const ListenOptions listen_;
  Metrics metrics_;
  // The handler groups.
  RestApi rest_;
  ReadsbRoutes readsb_;
  MetricsRoutes metrics_routes_;
  StaticFiles static_files_;
  // The WebSocket push; after metrics_, whose counters its sessions use
  // until they end.
  const std::unique_ptr<WebSocketPush> push_;

  // The running HTTP server, shared between Start's task and Stop.
  mutable std::mutex mu_;
  mutable std::condition_variable listen_cv_;
  std::shared_ptr<HttpServer> server_;
  bool stopped_ = false;
  bool listen_done_ = false;  // Start has listened or failed
  uint16_t bound_port_ = 0;
};

std::unique_ptr<Server> NewServer(int port, merger::Merger& merger, const assets::FileSystem& staticFiles,
                                  OriginConfig origin, ListenOptions listen = {}, std::string tileURL = {});

}  // namespace corvane::server
