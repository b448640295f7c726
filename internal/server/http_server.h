// HttpServer: an HTTP/1.1 server on Boost.Beast and Asio, run by a small pool
// of threads. Each connection is one session on its own strand; requests go
// to one Handler. A connection silent for 30 seconds while a request or a
// response is unfinished, or while idle between requests, is closed.
//
// A whole request, headers and body, must arrive within kRequestDeadline of
// its first byte. One client address may hold kMaxConnectionsPerClient
// connections at once; further ones are closed as they come. When the
// process is out of descriptors, accepting pauses with a growing back-off
// and never takes the descriptor held back for the receivers.
//
// This header is free of Boost so that users of Server stay light.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/common/error.h"
#include "internal/server/http.h"

namespace corvane::server {

struct WebSocketUpgrade;

// Gets a connection whose request the handler marked for upgrade.
using UpgradeHandler = std::function<void(WebSocketUpgrade&&)>;

inline constexpr std::chrono::seconds kSilenceTimeout{30};
inline constexpr std::chrono::seconds kRequestDeadline{10};
inline constexpr int kMaxConnectionsPerClient = 64;
inline constexpr int kServerThreads = 4;

class HttpServer {
 public:
  // `silence`: how long a connection may stay silent (tests shorten it).
  HttpServer(int port, Handler handler, UpgradeHandler upgrade, int threads = kServerThreads,
             std::chrono::milliseconds silence = kSilenceTimeout);
  ~HttpServer();  // closes every connection and joins the threads
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Before Listen: the host to listen on ("" every interface, a name or an
  // address), the connections one client address may hold, and the time a
  // whole request may take (tests shorten it).
  void SetHost(std::string host);
  void SetMaxConnectionsPerClient(int max);
  void SetRequestDeadline(std::chrono::milliseconds deadline);

  // Opens the listening socket; the error at once when it cannot (port in
  // use, no permission, invalid port, a host that does not resolve).
  common::Error Listen();
  // The bound port once Listen succeeded.
  uint16_t port() const;
  // Accepts and serves until Shutdown; returns the server-closed result.
  common::Error Serve();
  // Closes the listening socket and idle connections at once, lets requests
  // in progress finish until `deadline` has passed, then closes what is left.
  // Upgraded connections are no longer the server's and stay open.
  void Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

common::Error ServerClosedError();

}  // namespace corvane::server
