/*
 * Serves requests on one connection as a chain of asynchronous steps: DoRead sets up a parser,
 * ReadMore and OnRead fill the buffer, Parse feeds it, Handle calls the shared handler, and Send,
 * WriteMore and OnWrite deliver the answer before the chain returns to DoRead or ends in a close.
 * A pending step holds a shared_ptr to the session, so the object lives while something is
 * outstanding, and its destructor takes it off the host's list. The state flags are touched on the
 * stream's executor, which is why Shutdown and Close post instead of acting directly.
 */
#include "internal/server/http_session.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/common/log.h"
#include "internal/server/websocket_upgrade.h"

namespace corvane::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kBodyLimit = 1024 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// Header, body and pipelined bytes together.
constexpr size_t kBufferLimit = kHeaderLimit + kBodyLimit + 64 * 1024;
constexpr std::chrono::seconds kLingerTimeout{1};
constexpr size_t kLingerDrainLimit = 256 * 1024;

}  // namespace

void SessionHost::Register(const std::shared_ptr<HttpSession>& session) {
  bool late = false;
  {
    // Inserting and reading the flag under one lock leaves no gap: a session added before the flag
    // is set is in the map for the shutdown walk, and one added after sees it here.
    std::lock_guard lock(mu);
    sessions.emplace(session.get(), session);
    late = shutting_down;
  }
  // Accepted while the server was shutting down: never begins a request.
  if (late) session->Shutdown();
}

void SessionHost::Unregister(HttpSession* session) {
  {
    std::lock_guard lock(mu);
    sessions.erase(session);
  }
  drained.notify_all();
}

HttpSession::HttpSession(tcp::socket&& socket, std::shared_ptr<SessionHost> host, std::shared_ptr<void> admission)
    : stream_(std::move(socket)), buffer_(kBufferLimit), host_(std::move(host)), admission_(std::move(admission)) {}

// Unregister locks the host's mu, so code that holds mu must not drop the last reference to a
// session: the mutex is not recursive.
HttpSession::~HttpSession() { host_->Unregister(this); }

void HttpSession::Run() {
  host_->Register(shared_from_this());
  net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::DoRead, shared_from_this()));
}

void HttpSession::Shutdown() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    self->shutting_down_ = true;
    // With a request under way the flag alone is enough: OnWrite reads it once the answer is out.
    if (self->idle_) self->DoClose();
  });
}

void HttpSession::Close() {
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->DoClose(); });
}

void HttpSession::DoRead() {
  if (closed_) return;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  // Bytes left over from the previous read mean the next request has already begun, so the session
  // is not idle and Shutdown lets it finish.
  idle_ = buffer_.size() == 0;
  if (idle_ && shutting_down_) return DoClose();
  if (buffer_.size() > 0) {
    // A pipelined request: its clock starts now.
    request_deadline_ = std::chrono::steady_clock::now() + host_->requestDeadline;
    return Parse();
  }
  ReadMore();
}

void HttpSession::ReadMore() {
  if (closed_) return;
  // read_size gives 0 once the buffer holds kBufferLimit bytes, 64 + 1024 + 64 = 1152 KiB; the
  // client then gets 431.
  size_t size = beast::read_size(buffer_, kReadChunk);
  if (size == 0) return Fail(http::error::header_limit);
  // Restarted on every read: a limit on silence, and, once a request has
  // begun, on the whole request, so one byte now and then cannot hold a
  // connection for ever.
  const auto now = std::chrono::steady_clock::now();
  auto until = now + host_->silence;
  // With 30 s of silence allowed but 4 s left to the request deadline, the timer is set 4 s ahead.
  if (!idle_ && request_deadline_ < until) until = request_deadline_;
  stream_.expires_at(until);
  stream_.async_read_some(buffer_.prepare(size), beast::bind_front_handler(&HttpSession::OnRead, shared_from_this()));
}

void HttpSession::OnRead(beast::error_code ec, std::size_t n) {
  buffer_.commit(n);
  if (closed_) return;
  if (ec == net::error::eof && n == 0) {
    // End of stream before the first byte of a request is a normal goodbye; in mid-request,
    // put_eof decides whether what came is a complete message.
    if (!parser_->got_some()) return DoClose();
    beast::error_code eof_ec;
    parser_->put_eof(eof_ec);
    if (eof_ec) return Fail(eof_ec);
    return Handle();
  }
  // Time-out, reset, or closed by Shutdown/Close.
  if (ec) return DoClose();
  if (idle_) request_deadline_ = std::chrono::steady_clock::now() + host_->requestDeadline;
  idle_ = false;
  Parse();
}

void HttpSession::Parse() {
  while (buffer_.size() > 0) {
    beast::error_code ec;
    size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    // An incomplete header stays in the buffer and is offered to the parser again with more bytes
    // behind it.
    if (ec == http::error::need_more) break;
    if (ec) return Fail(ec);
    if (parser_->is_done()) return Handle();
    if (used == 0) break;
  }
  ReadMore();
}

void HttpSession::Fail(beast::error_code ec) {
  http::status status = http::status::bad_request;
  if (ec == http::error::header_limit) status = http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) status = http::status::payload_too_large;
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
  res.keep_alive(false);
  res.prepare_payload();
  // After a parse error it is unknown where the next request would start, so the connection ends
  // behind this answer.
  shutting_down_ = true;
  Send(std::move(res));
}

void HttpSession::Handle() {
  auto& req = parser_->get();
  // HTTP/1.1 makes Host mandatory; a request without it is refused.
  if (req.version() >= 11 && req.find(http::field::host) == req.end()) return Fail(http::error::bad_field);
  Request r;
  r.method = std::string(req.method_string());
  if (req.target() == "*" && req.method() == http::verb::options) {
    // "OPTIONS *" asks about the server as a whole; the CORS layer answers it.
    r.target = r.path = "*";
  } else if (!parseTarget(req.target(), &r)) {
    return Fail(http::error::bad_target);
  }
  for (const auto& field : req) r.headers.Add(field.name_string(), field.value());
  r.body = std::move(req.body());

  Response w;
  try {
    host_->handler(w, r);
  } catch (const std::exception& e) {
    // One failing request never takes the server down.
    common::log::Printf("http: panic serving {}: {}", r.target, e.what());
    return DoClose();
  }

  if (w.upgrade) {
    // The connection leaves the server: no time-out, no more sessions' rules.
    stream_.expires_never();
    // From here DoClose does nothing, so a Close posted late cannot touch the socket that was
    // handed over.
    closed_ = true;
    host_->upgrade(WebSocketUpgrade{stream_.release_socket(), parser_->release(), std::move(buffer_),
                                    std::move(w.headers), std::move(admission_)});
    return;
  }

  http::response<http::string_body> res;
  res.version(req.version());
  res.result(static_cast<unsigned>(w.status));
  for (const auto& [name, value] : w.headers) res.insert(name, value);
  // Read after the handler ran, so a drain that began meanwhile still turns this answer into the
  // last one.
  if (host_->draining.load(std::memory_order_relaxed)) shutting_down_ = true;
  res.keep_alive(req.keep_alive() && !shutting_down_);
  if (req.method() == http::verb::head) {
    // The length the body would have, without the body.
    res.content_length(w.body.size());
  } else {
    res.body() = std::move(w.body);
    res.prepare_payload();
  }
  Send(std::move(res));
}

void HttpSession::Send(http::response<http::string_body>&& res) {
  // The serializer refers to res_ and does not copy it, so the message lives in the session and
  // OnWrite resets the serializer first.
  res_ = std::move(res);
  serializer_.emplace(res_);
  WriteMore();
}

void HttpSession::WriteMore() {
  stream_.expires_after(host_->silence);
  http::async_write_some(stream_, *serializer_, beast::bind_front_handler(&HttpSession::OnWrite, shared_from_this()));
}

void HttpSession::OnWrite(beast::error_code ec, std::size_t) {
  if (ec || closed_) return DoClose();
  if (!serializer_->is_done()) return WriteMore();
  bool keep_alive = res_.keep_alive();
  serializer_.reset();
  res_ = {};
  if (!keep_alive || shutting_down_) return LingerClose();
  DoRead();
}

void HttpSession::DoClose() {
  // A lingering session is already marked closed but still has an open socket, so it must get
  // through here.
  if (closed_ && !lingering_) return;
  closed_ = true;
  lingering_ = false;
  stream_.close();
}

void HttpSession::LingerClose() {
  if (closed_) return;
  // Closing with unread request bytes would reset the connection and could
  // destroy the answer in flight: end our side, then drain briefly.
  closed_ = true;
  lingering_ = true;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return DoClose();
  buffer_.clear();
  // Set once for the whole drain, not per read; together with kLingerDrainLimit it bounds how long
  // a peer that keeps sending is listened to.
  stream_.expires_after(kLingerTimeout);
  Drain();
}

void HttpSession::Drain() {
  stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->drained_ += n;
    if (!self->lingering_) return;
    if (ec || self->drained_ > kLingerDrainLimit) return self->DoClose();
    self->buffer_.clear();
    self->Drain();
  });
}

}  // namespace corvane::server
