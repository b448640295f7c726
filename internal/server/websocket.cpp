// The WebSocket push at /ws. Until it is in place the route answers 501 and
// no push task runs.
//
// How the pieces meet: handleWebSocket runs as an ordinary route behind the
// CORS layer; setting w.upgrade hands the connection, with its request and
// the headers set so far, to acceptWebSocket instead of answering. The socket
// then belongs to the WebSocket side, runs on its own strand of the HTTP
// server's threads (which keep running after Stop until the Server is
// destroyed) and has no time-out. Start calls startPushRoutines before it
// listens; Stop closes stopChan_ and calls stopPushRoutines before the HTTP
// shutdown.
#include "internal/server/server.h"
#include "internal/server/websocket_upgrade.h"

namespace corvane::server {

struct Server::WebSocketState {};

void Server::WebSocketStateDeleter::operator()(WebSocketState* state) const { delete state; }

void Server::handleWebSocket(Response& w, Request&) { w.status = 501; }

void Server::acceptWebSocket(WebSocketUpgrade&&) {}

void Server::startPushRoutines() {}

void Server::stopPushRoutines() {}

}  // namespace corvane::server
