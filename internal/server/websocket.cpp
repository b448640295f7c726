// The WebSocket push at /ws. Until it is in place the route answers 501 and
// no push task runs.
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
