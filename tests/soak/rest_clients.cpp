// REST clients of the soak run: every route, valid and invalid requests,
// keep-alive and fresh connections, pipelining and requests cut short, each
// answer checked against the status and shape it must have.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/soak/soak.h"

namespace corvane::soak {
namespace {

// Sends HTTP requests to the server on loopback from several threads and tallies the answers that
// are wrong. Each small-request thread walks a table of cases, sends each over a blocking socket,
// parses the answer and passes its verdict to a tally guarded by one mutex. One more thread
// fetches the two large aircraft bodies in turn. The caller can supply known addresses while the
// threads run, and stopping joins them all. Apart from the fleet, a single fetch on the caller's
// thread streams the aircraft body through an event scanner to collect positions.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool close = false;
};

// One blocking client connection to 127.0.0.1 with 60-second time-outs.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // A refused connection leaves ok_ false, which callers test before sending or use to decide on
    // a new connection.
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, so the loop drops what was taken and goes on with
      // the rest. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
      // would end the whole driver.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return ok_ = false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One response; its body only when `head` is false.
  bool Read(Response* r, bool head, std::string* err) {
    *r = Response{};
    size_t end;
    // The buffer is searched before the socket is read, because the previous Read may already have
    // received this answer's header. Reading first could block for 60 seconds with a complete
    // answer in hand.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return Fail(err, buf_.empty() ? "no answer" : "answer cut in its header");
    }
    const std::string header = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    if (std::sscanf(header.c_str(), "HTTP/1.1 %d", &r->status) != 1) return Fail(err, "bad status line");
    size_t length = 0;
    bool have_length = false;
    // `at` points to the line break before the current header line, so the first pass skips the
    // status line. On the last line `next` is npos, which takes the rest of the header and then
    // ends the loop.
    for (size_t at = header.find("\r\n"); at != std::string::npos;) {
      const size_t next = header.find("\r\n", at + 2);
      const std::string line = header.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      at = next;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") have_length = true, length = std::strtoull(value.c_str(), nullptr, 10);
      if (name == "connection" && value == "close") r->close = true;
      r->headers[name] = value;
    }
    // An answer to HEAD may announce a Content-Length without sending a body; waiting for those
    // bytes would run into the time-out.
    if (head) return true;
    if (!have_length) return Fail(err, "no Content-Length");
    while (buf_.size() < length) {
      if (!Fill()) return Fail(err, "body cut short");
    }
    r->body = buf_.substr(0, length);
    // Removes this body alone. With two pipelined answers in the buffer, the second one's header
    // is now at the front for the next Read.
    buf_.erase(0, length);
    return true;
  }

 private:
  bool Fill() {
    char tmp[256 * 1024];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // Zero means the server closed; a negative value is an error or the 60-second time-out. Both
    // clear ok_, so SmallLoop opens a new connection rather than reuse this one.
    if (n <= 0) return ok_ = false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  static bool Fail(std::string* err, const char* what) {
    *err = what;
    return false;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

// `extra` must consist of whole header lines, each with its own CRLF, because the CRLF added after
// it ends the header.
std::string Get(const std::string& target, const std::string& method = "GET", const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// One kind of request and what its answer must be.
struct Case {
  std::string name;
  std::function<std::string(int port)> request;
  // Any one of these statuses is accepted; several are listed where a route may answer in more
  // than one way.
  std::vector<int> statuses;
  // Further checks on a wanted answer; "" when it is right.
  std::function<std::string(const Response&)> check;
  bool fresh = false;  // on a connection of its own (the server closes it)
  bool head = false;
};

std::string JsonBody(const Response& r) {
  // Other statuses pass without a look at the body, so cases that accept 200 or 404 can share this
  // check. Whether the status itself is allowed is decided in SmallLoop.
  if (r.status != 200) return "";
  if (r.headers.count("content-type") == 0 || r.headers.at("content-type") != "application/json") return "not JSON";
  if (r.body.empty() || r.body.back() != '\n') return "JSON body without its line feed";
  if (!nlohmann::json::accept(r.body)) return "JSON body that does not parse";
  return "";
}

std::function<std::string(const Response&)> Text(std::string want) {
  // The expected text is captured by value, since the returned function lives on in the case table
  // after Text has returned.
  return [want](const Response& r) { return r.body == want ? "" : "body '" + r.body + "' instead of '" + want + "'"; };
}

std::string Cors(const Response& r) {
  auto it = r.headers.find("access-control-allow-origin");
  return it != r.headers.end() && it->second == "*" ? "" : "no CORS header";
}

std::vector<Case> SmallCases() {
  // Wraps constant bytes as a request function that ignores the port; the absolute-form case is
  // the one that needs the port in its target.
  auto fixed = [](std::string bytes) { return [bytes](int) { return bytes; }; };
  // One header line with 71680 bytes of value, for the case that expects status 431.
  const std::string big_header = "X-Big: " + std::string(70 * 1024, 'x') + "\r\n";
  return {
      {"sources", fixed(Get("/api/sources")), {200}, JsonBody},
      {"stats", fixed(Get("/api/stats")), {200}, JsonBody},
      {"origin", fixed(Get("/api/origin")), {200}, JsonBody},
      {"coverage", fixed(Get("/api/coverage/r1")), {200}, JsonBody},
      {"coverage-unknown", fixed(Get("/api/coverage/nobody")), {200}, JsonBody},
      {"heatmap", fixed(Get("/api/heatmap/r2")), {200}, JsonBody},
      {"aircraft-unknown", fixed(Get("/api/aircraft/FFFFFF")), {404}, Text("Aircraft not found\n")},
      {"aircraft-eight-digits", fixed(Get("/api/aircraft/FFFFFFFF")), {400}, Text("Invalid ICAO address\n")},
      {"aircraft-seven-digits", fixed(Get("/api/aircraft/1000000")), {400}, Text("Invalid ICAO address\n")},
      {"aircraft-0x", fixed(Get("/api/aircraft/0x4CA2D6")), {200, 404}, nullptr},
      {"aircraft-nine-digits", fixed(Get("/api/aircraft/1FFFFFFFF")), {400}, Text("Invalid ICAO address\n")},
      {"aircraft-letters", fixed(Get("/api/aircraft/XYZ")), {400}, Text("Invalid ICAO address\n")},
      {"aircraft-slash", fixed(Get("/api/aircraft/")), {404}, Text("404 page not found\n")},
      {"api-alone", fixed(Get("/api")), {404}, Text("404 page not found\n")},
      {"post", fixed(Get("/api/aircraft", "POST", "Content-Length: 5\r\n") + "hello"), {405}, Text("")},
      {"delete", fixed(Get("/api/stats", "DELETE")), {405}, Text("")},
      {"head", fixed(Get("/api/stats", "HEAD")), {200}, nullptr, false, true},
      {"no-host", fixed("GET /api/stats HTTP/1.1\r\n\r\n"), {400}, nullptr, true},
      {"options", fixed(Get("/no/such/path", "OPTIONS")), {200}, Cors},
      {"readsb-aircraft", fixed(Get("/data/aircraft.json")), {200, 404}, JsonBody},
      {"readsb-receiver", fixed(Get("/data/receiver.json")), {200, 404}, JsonBody},
      {"readsb-stats", fixed(Get("/data/stats.json")), {200, 404}, JsonBody},
      {"metrics", fixed(Get("/metrics")), {200, 404}, nullptr},
      {"metrics-post", fixed(Get("/metrics", "POST")), {405, 404}, nullptr},
      {"page", fixed(Get("/")), {200}, nullptr},
      {"index.html", fixed(Get("/index.html")), {404}, Text("404 page not found\n")},
      {"favicon", fixed(Get("/favicon.ico")), {200}, nullptr},
      {"static-js", fixed(Get("/static/js/app.js")), {200}, nullptr},
      {"static-dir", fixed(Get("/static/")), {404}, Text("404 page not found\n")},
      {"redirect",
       fixed(Get("/static/css/../js/app.js?v=1")),
       {301},
       [](const Response& r) {
         // The dot segment must be resolved and the query kept: /static/css/../js/app.js?v=1 has
         // to lead to /static/js/app.js?v=1.
         auto it = r.headers.find("location");
         return it != r.headers.end() && it->second == "/static/js/app.js?v=1" ? "" : "wrong Location";
       }},
      {"double-slash", fixed(Get("//api//stats")), {301}, nullptr},
      {"ws-without-upgrade", fixed(Get("/ws")), {400, 426, 501}, nullptr},
      {"absolute-form",
       [](int port) { return Get("http://127.0.0.1:" + std::to_string(port) + "/api/stats"); },
       {200},
       JsonBody},
      {"bad-escape", fixed(Get("/api/%zz")), {400}, nullptr, true},
      {"garbage", fixed("\x16\x03\x01\x02\x00 not http at all\r\n\r\n"), {400}, nullptr, true},
      {"huge-header", fixed(Get("/api/stats", "GET", big_header)), {431}, nullptr, true},
  };
}

}  // namespace

RestFleet::RestFleet(int port, int small_threads) : port_(port), small_threads_(small_threads) {}

RestFleet::~RestFleet() { Stop(); }

void RestFleet::Start() {
  for (int i = 0; i < small_threads_; ++i) threads_.emplace_back([this, i] { SmallLoop(i); });
  threads_.emplace_back([this] { LargeLoop(); });
}

void RestFleet::Stop() {
  // stop_ is never cleared, so threads started after this would leave their loops at once. The
  // joins below can take a while, as a thread inside a blocking send or receive notices the flag
  // only after that call ends.
  stop_ = true;
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Leaves nothing to join, so an explicit Stop followed by the destructor's is harmless.
  threads_.clear();
}

void RestFleet::SetKnown(std::vector<uint32_t> icaos) {
  // The small-request threads read the list while the caller replaces it, hence the lock.
  std::lock_guard lock(mu_);
  known_ = std::move(icaos);
}

RestTotals RestFleet::Totals() const {
  std::lock_guard lock(mu_);
  // Copied while the lock is held, so the counters in one result agree with each other even while
  // the threads keep recording.
  return totals_;
}

void RestFleet::Record(const std::string& name, bool ok, const std::string& what, size_t bytes) {
  std::lock_guard lock(mu_);
  ++totals_.requests;
  ++totals_.by_case[name];
  totals_.bytes += bytes;
  if (ok) return;
  ++totals_.failures;
  // The text list stops at 50 entries to bound memory over a long run, while the failure counter
  // goes on.
  if (totals_.errors.size() < 50) totals_.errors.push_back(name + ": " + what);
}

void RestFleet::SmallLoop(int index) {
  const std::vector<Case> cases = SmallCases();
  std::unique_ptr<Conn> conn;
  // Spreads the threads over the table: thread 0 starts at case 0, thread 1 at case 7, thread 2 at
  // case 14, so they don't all send the same request together.
  size_t k = static_cast<size_t>(index) * 7;
  while (!stop_) {
    // k is advanced here, so the modulo tests further down count the request now being made.
    const Case& c = cases[k++ % cases.size()];
    // Otherwise the connection is kept from case to case, which is how keep-alive gets exercised.
    if (c.fresh || !conn || !conn->ok()) conn = std::make_unique<Conn>(port_);
    Response r;
    std::string err;
    // The chain stops at the first failure, so nothing is read from a connection that could not
    // take the request.
    bool ok = conn->ok() && conn->Send(c.request(port_)) && conn->Read(&r, c.head, &err);
    std::string what = err;
    if (ok && std::find(c.statuses.begin(), c.statuses.end(), r.status) == c.statuses.end()) {
      ok = false;
      what = "status " + std::to_string(r.status);
    }
    if (ok && c.check) {
      what = c.check(r);
      ok = what.empty();
    }
    // Answers of the HTTP layer itself (malformed requests) come before the CORS layer.
    if (ok && !c.fresh && Cors(r) != "") ok = false, what = "no CORS header";
    Record(c.name, ok, what, r.body.size());
    // A connection the server has announced it will close must not carry the next request, which
    // would then fail through no fault of its case.
    if (c.fresh || r.close) conn.reset();

    // One aircraft by an address it had a moment ago (it may have gone stale).
    if (k % 10 == 0) {
      uint32_t icao = 0x4CA2D6;
      {
        std::lock_guard lock(mu_);
        // k is a multiple of 10 here, so k / 10 moves one address further each time: k = 30 picks
        // entry 3, wrapped to the list's size. With an empty list the fixed address above is used.
        if (!known_.empty()) icao = known_[k / 10 % known_.size()];
      }
      char target[32];
      std::snprintf(target, sizeof target, "/api/aircraft/%06x", icao);  // lower case on purpose
      if (!conn || !conn->ok()) conn = std::make_unique<Conn>(port_);
      ok = conn->Send(Get(target)) && conn->Read(&r, false, &err);
      what = ok ? "" : err;
      // A 404 counts as right, since the aircraft may have left the server's table after the list
      // was taken.
      if (ok && r.status != 200 && r.status != 404) ok = false, what = "status " + std::to_string(r.status);
      if (ok && r.status == 200) what = JsonBody(r), ok = what.empty();
      Record("aircraft-one", ok, what, r.body.size());
      if (r.close) conn.reset();
    }

    // Every 50 requests: two pipelined on one connection, and one cut short.
    if (k % 50 == 0) {
      Conn p(port_);
      Response a, b;
      // Both requests go out in one Send, and the answers must come back in request order. The
      // second Read depends on the first leaving surplus bytes in the connection's buffer.
      bool pok = p.Send(Get("/api/stats") + Get("/api/origin")) && p.Read(&a, false, &err) && p.Read(&b, false, &err) &&
                 a.status == 200 && b.status == 200 && JsonBody(a).empty() && JsonBody(b).empty();
      Record("pipelined", pok, pok ? "" : "pipelined answers wrong: " + err, a.body.size() + b.body.size());
      Conn cut(port_);
      // The request line is left unfinished and the socket closes at the end of this block. No
      // answer is awaited, so the record below counts the attempt and judges nothing.
      cut.Send("GET /api/sta");
      Record("cut-short", true, "", 0);
    }
  }
}

void RestFleet::LargeLoop() {
  // The bodies that carry every aircraft with its histories: one at a time.
  const char* targets[] = {"/api/aircraft", "/api/debug/aircraft"};
  size_t k = 0;
  while (!stop_) {
    const std::string target = targets[k++ % 2];
    // A fresh connection for each large body, so a failure in one round does not carry over to the
    // next.
    Conn conn(port_);
    Response r;
    std::string err;
    bool ok = conn.ok() && conn.Send(Get(target)) && conn.Read(&r, false, &err);
    std::string what = err;
    if (ok && r.status != 200) ok = false, what = "status " + std::to_string(r.status);
    // Checks just the final line feed and does not parse the body; a body shorter than its
    // Content-Length has already failed in Read.
    if (ok && (r.body.empty() || r.body.back() != '\n')) ok = false, what = "empty or unterminated body";
    Record(target == "/api/aircraft" ? "aircraft" : "debug", ok, what, r.body.size());
    // Pauses 20 × 100 ms = 2 s between bodies, in short steps so that Stop need not wait out the
    // whole pause.
    for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

namespace {

// Walks /api/aircraft: {"aircraft":{"ICAO":{..."Latitude":x,"Longitude":y,...}},...}.
struct Scanner : nlohmann::json_sax<nlohmann::json> {
  std::vector<Positioned>* out;
  // Counts open objects and arrays alike: the root is 1, the "aircraft" map 2 and a single
  // aircraft 3.
  int depth = 0;
  bool in_map = false;
  std::string last_key;
  Positioned cur;
  bool Number(double v) {
    // The depth test keeps out numbers nested deeper, such as a "Latitude" inside a history entry,
    // which would otherwise overwrite the aircraft's own position.
    if (in_map && depth == 3) {
      if (last_key == "Latitude") cur.lat = v;
      if (last_key == "Longitude") cur.lon = v;
    }
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  // The parser reports whole numbers through separate events, so a latitude written as 51 arrives
  // here or in the unsigned variant instead of as a float.
  bool number_integer(number_integer_t v) override { return Number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Number(v); }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth;
    // last_key still names the member whose value is opening. For {"aircraft":{"4CA2D6":{...}}} it
    // is "aircraft" at depth 2, then "4CA2D6" at depth 3, which the next step reads as
    // hexadecimal.
    if (depth == 2 && last_key == "aircraft") in_map = true;
    if (in_map && depth == 3)
      cur = Positioned{static_cast<uint32_t>(std::strtoul(last_key.c_str(), nullptr, 16)), 0, 0};
    return true;
  }
  bool key(string_t& k) override {
    last_key = k;
    return true;
  }
  bool end_object() override {
    // Must run before the depth is lowered. An aircraft without coordinates is delivered too, at
    // 0, 0.
    if (in_map && depth == 3) out->push_back(cur);
    if (depth == 2) in_map = false;
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    // Arrays must count as well, or objects inside an aircraft's arrays would seem to be at a
    // shallower level.
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  // Returning false ends the parse and makes sax_parse return false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

bool FetchPositioned(int port, std::vector<Positioned>* out, size_t* bytes, std::string* err) {
  // Cleared first so that old entries never mix with new ones. If the body breaks off while
  // parsing, the list may still hold aircraft scanned before the error, so use it only when the
  // result is true.
  out->clear();
  Conn conn(port);
  Response r;
  if (!conn.ok() || !conn.Send(Get("/api/aircraft")) || !conn.Read(&r, false, err)) return false;
  *bytes = r.body.size();
  if (r.status != 200) {
    *err = "status " + std::to_string(r.status);
    return false;
  }
  Scanner s;
  s.out = out;
  if (!nlohmann::json::sax_parse(r.body, &s)) {
    *err = "body does not parse";
    return false;
  }
  return true;
}

}  // namespace corvane::soak
