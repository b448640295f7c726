/*
 * Builds the route table over the REST, readsb, metrics, static file and WebSocket handlers and
 * runs it on an HttpServer. Start binds the port and then stays in Serve, so Stop and
 * WaitListening are for other threads. They share stopped_, server_, listen_done_ and bound_port_
 * under mu_, and listen_cv_ wakes waiters once listening succeeds, fails or is called off.
 * Stopping is final: a Start that finds stopped_ set returns ServerClosedError.
 */
#include "internal/server/server.h"

#include <utility>

#include "internal/server/http_server.h"
#include "internal/server/router.h"
#include "internal/server/websocket.h"
#include "internal/server/websocket_upgrade.h"

namespace corvane::server {

namespace {

// The headers are set before `next` runs, so 404, 405 and redirect answers carry them too. OPTIONS
// is answered here with 200 for any path and never reaches the router.
Handler EnableCORS(Handler next) {
  return [next = std::move(next)](Response& w, Request& r) {
    w.headers.Set("Access-Control-Allow-Origin", "*");
    // Only what the routes answer: every route is read-only.
    w.headers.Set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    w.headers.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    if (r.method == "OPTIONS") {
      w.status = 200;
      return;
    }
    next(w, r);
  };
}

}  // namespace

bool IsServerClosed(const common::Error& err) { return err && err.kind() == common::ErrorKind::kCanceled; }

// rest_ and readsb_ read the members because the parameters have been moved from by then. Members
// initialise in declaration order, so the class must declare origin_, tile_url_ and metrics_ ahead
// of their users.
Server::Server(int port, merger::Merger& merger, const assets::FileSystem& staticFiles, OriginConfig origin,
               ListenOptions listen, std::string tileURL)
    : port_(port),
      origin_(std::move(origin)),
      tile_url_(std::move(tileURL)),
      listen_(std::move(listen)),
      metrics_(merger),
      rest_(merger, origin_, tile_url_),
      readsb_(merger, metrics_, origin_.Latitude, origin_.Longitude),
      metrics_routes_(metrics_),
      static_files_(staticFiles),
      push_(std::make_unique<WebSocketPush>(merger, metrics_.websocket)) {
  metrics_.SetBodyCache(&rest_.bodies());
}

std::unique_ptr<Server> NewServer(int port, merger::Merger& merger, const assets::FileSystem& staticFiles,
                                  OriginConfig origin, ListenOptions listen, std::string tileURL) {
  return std::make_unique<Server>(port, merger, staticFiles, std::move(origin), std::move(listen), std::move(tileURL));
}

Server::~Server() {
  bool stopped;
  {
    std::lock_guard lock(mu_);
    stopped = stopped_;
  }
  // Stop locks mu_ itself, so the lock above is released before this call.
  if (!stopped) Stop();
  // Upgraded connections live on the HTTP server's threads; end them before
  // the members they use go away.
  std::shared_ptr<HttpServer> srv;
  {
    std::lock_guard lock(mu_);
    srv = std::move(server_);
  }
  srv.reset();
}

common::Error Server::Start() {
  push_->Start();
  metrics_.Start();
  Handler handler = setupRoutes();
  std::shared_ptr<HttpServer> srv;
  {
    std::lock_guard lock(mu_);
    // Testing stopped_ and publishing server_ under one lock leaves no gap: either Stop came first
    // and is seen here, or Stop finds server_ and shuts it down.
    if (stopped_) {
      listen_done_ = true;
      listen_cv_.notify_all();
      return ServerClosedError();
    }
    srv = std::make_shared<HttpServer>(port_, std::move(handler),
                                       [push = push_.get()](WebSocketUpgrade&& up) { push->Accept(std::move(up)); });
    srv->SetHost(listen_.host);
    srv->SetMaxConnectionsPerClient(listen_.maxConnectionsPerClient);
    srv->SetRequestDeadline(listen_.requestDeadline);
    server_ = srv;
  }
  common::Error err = srv->Listen();
  {
    std::lock_guard lock(mu_);
    // Set on failure as well, so WaitListening does not sit out its limit when the port cannot be
    // bound.
    listen_done_ = true;
    if (!err) bound_port_ = srv->port();
  }
  listen_cv_.notify_all();
  if (err) return err;
  return srv->Serve();
}

void Server::Stop(std::chrono::milliseconds deadline) {
  std::shared_ptr<HttpServer> srv;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Copied so that Shutdown runs without mu_, which Start and WaitListening may need meanwhile.
    srv = server_;
  }
  listen_cv_.notify_all();
  push_->Stop();
  metrics_.Stop();
  if (srv) srv->Shutdown(deadline);
}

size_t Server::WebSocketClients() const { return push_->Clients(); }

uint16_t Server::WaitListening(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  listen_cv_.wait_for(lock, limit, [&] { return listen_done_ || stopped_; });
  return stopped_ ? 0 : bound_port_;
}

Handler Server::setupRoutes() {
  // A Router cannot be copied, so the returned handler shares it and keeps it alive after this
  // method ends.
  auto router = std::make_shared<Router>();
  // A route to `fn` of the group `group`, which the Server outlives.
  auto to = [](auto& group, auto fn) { return [&group, fn](Response& w, Request& r) { (group.*fn)(w, r); }; };

  Router& api = router->Subrouter("/api");
  api.HandleFunc("/aircraft", to(rest_, &RestApi::Aircraft)).Methods({"GET"});
  api.HandleFunc("/aircraft/{icao}", to(rest_, &RestApi::AircraftDetails)).Methods({"GET"});
  api.HandleFunc("/debug/aircraft", to(rest_, &RestApi::DebugAircraft)).Methods({"GET"});
  api.HandleFunc("/sources", to(rest_, &RestApi::Sources)).Methods({"GET"});
  api.HandleFunc("/stats", to(rest_, &RestApi::Stats)).Methods({"GET"});
  api.HandleFunc("/origin", to(rest_, &RestApi::Origin)).Methods({"GET"});
  api.HandleFunc("/coverage/{sourceId}", to(rest_, &RestApi::Coverage)).Methods({"GET"});
  api.HandleFunc("/heatmap/{sourceId}", to(rest_, &RestApi::Heatmap)).Methods({"GET"});

  router->HandleFunc("/data/aircraft.json", to(readsb_, &ReadsbRoutes::Aircraft)).Methods({"GET"});
  router->HandleFunc("/data/receiver.json", to(readsb_, &ReadsbRoutes::Receiver)).Methods({"GET"});
  router->HandleFunc("/data/stats.json", to(readsb_, &ReadsbRoutes::Stats)).Methods({"GET"});
  router->HandleFunc("/metrics", to(metrics_routes_, &MetricsRoutes::Prometheus)).Methods({"GET"});

  // These last routes name no methods, so a POST to "/ws" also reaches Handshake.
  router->HandleFunc("/ws", to(*push_, &WebSocketPush::Handshake));
  router->PathPrefix("/static/", to(static_files_, &StaticFiles::Static));
  router->HandleFunc("/favicon.ico", to(static_files_, &StaticFiles::Favicon));
  router->HandleFunc("/", to(static_files_, &StaticFiles::Index));

  // Instrument is outermost, so the OPTIONS answers of EnableCORS pass through it too.
  return metrics_.http.Instrument(EnableCORS([router](Response& w, Request& r) { router->ServeHTTP(w, r); }));
}

}  // namespace corvane::server
