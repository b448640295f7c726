// One HTTP connection: reads requests with a silence time-out, hands each to
// the handler and writes the answer, keeping the connection alive while the
// client wants it. Every step runs on the connection's strand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/server/http_server.h"

namespace corvane::server {

class HttpSession;

// What every session of one server shares: the handlers and the set of open
// sessions, which graceful shutdown walks and waits on.
struct SessionHost {
  Handler handler;
  UpgradeHandler upgrade;
  std::chrono::milliseconds silence = kSilenceTimeout;
  std::chrono::milliseconds requestDeadline = kRequestDeadline;

  std::mutex mu;
  std::condition_variable drained;  // notified whenever a session ends
  std::unordered_map<HttpSession*, std::weak_ptr<HttpSession>> sessions;
  bool shutting_down = false;
  // The same, readable without the lock: answers say "close" from then on.
  std::atomic<bool> draining{false};

  void Register(const std::shared_ptr<HttpSession>& session);
  void Unregister(HttpSession* session);
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // `admission` is the connection's place in its client address's count; it
  // is given up when the connection ends (or goes on with an upgrade).
  HttpSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<SessionHost> host,
              std::shared_ptr<void> admission = {});
  ~HttpSession();

  void Run();
  // Thread-safe. Closes the connection now when it is idle between requests,
  // otherwise after the answer in progress.
  void Shutdown();
  // Thread-safe. Closes the connection now.
  void Close();

 private:
  void DoRead();
  void ReadMore();
  void OnRead(boost::beast::error_code ec, std::size_t n);
  void Parse();
  void Fail(boost::beast::error_code ec);
  void Handle();
  void Send(boost::beast::http::response<boost::beast::http::string_body>&& res);
  void WriteMore();
  void OnWrite(boost::beast::error_code ec, std::size_t n);
  void DoClose();
  void LingerClose();
  void Drain();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  boost::beast::http::response<boost::beast::http::string_body> res_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>> serializer_;
  std::shared_ptr<SessionHost> host_;
  std::shared_ptr<void> admission_;
  // When the request being read must be complete.
  std::chrono::steady_clock::time_point request_deadline_;
  bool idle_ = true;  // waiting for the first byte of a request
  bool shutting_down_ = false;
  bool closed_ = false;     // no further request is read
  bool lingering_ = false;  // our side is shut, draining the peer's
  size_t drained_ = 0;
};

}  // namespace corvane::server
