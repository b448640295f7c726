// What the HTTP server hands to the WebSocket side when a request on /ws
// asks for an upgrade: the connection, its request and the answer's headers
// so far (the CORS layer's). The socket runs on its own strand and has no
// time-out set.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/server/http.h"

namespace corvane::server {

struct WebSocketUpgrade {
  boost::asio::ip::tcp::socket socket;
  boost::beast::http::request<boost::beast::http::string_body> request;
  boost::beast::flat_buffer buffer;  // bytes read past the request, if any
  Headers headers;
  // The connection's place in its client address's count, kept while it lives.
  std::shared_ptr<void> admission;
};

}  // namespace corvane::server
