// The opening handshake's checks without a socket: origin rule, header
// tokens, the key, the order of the answers; and the push ticker's grid.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/ws_handshake.h"
#include "internal/server/ws_ticker.h"

namespace corvane::server {
namespace {

// A well-formed key: 22 Base64 characters and two of padding, which stand for 16 bytes.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// Builds a request that passes every check, so a case can spoil one thing at a time. Entries of
// `extra` replace the field of that name; a test that needs a field missing or doubled calls Del
// or Add on the result.
Request Handshake(std::vector<std::pair<std::string, std::string>> extra = {}, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.target = r.path = "/ws";
  r.headers.Add("Host", "127.0.0.1:8080");
  r.headers.Add("Connection", "Upgrade");
  r.headers.Add("Upgrade", "websocket");
  r.headers.Add("Sec-WebSocket-Version", "13");
  r.headers.Add("Sec-WebSocket-Key", kKey);
  for (auto& [name, value] : extra) {
    r.headers.Set(name, value);
  }
  return r;
}

// The host comes back as written: letter case, port and even a bare trailing colon stay, while
// "user:pw@", path, query and fragment go. An origin without "//" and a host after it gives
// nullopt, which is distinct from an empty host.
TEST(OriginHostTest, ReadsTheHostOfAURL) {
  struct Case {
    std::string_view origin;
    std::optional<std::string_view> host;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080"},
      {"https://Example.COM", "Example.COM"},
      {"http://example.com:8080/path?q=1#frag", "example.com:8080"},
      {"http://user:pw@example.com", "example.com"},
      {"HTTP://[::1]:8080", "[::1]:8080"},
      {"//example.com", "example.com"},
      {"http://example.com:", "example.com:"},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"example.com", std::nullopt},
      {"example.com:8080", std::nullopt},  // a scheme "example.com" with no authority
      {"http:example.com", std::nullopt},
      {"http://", std::nullopt},
      {"://example.com", std::nullopt},
      {"http://example.com:80x", std::nullopt},
      {"http://exa mple.com", std::nullopt},
      {"http://example.com\r\n", std::nullopt},
      {"http://ex%61mple.com", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://:8080", std::nullopt},
      {"http://a]b", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(originHost(c.origin), c.host) << c.origin;
}

// A request without an Origin passes. Otherwise there must be exactly one, and its host and port
// must equal the Host field, ignoring letter case.
TEST(CheckSameOriginTest, FollowsTheOriginRule) {
  struct Case {
    std::vector<std::string> origins;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {{}, "127.0.0.1:8080", true},
      {{"http://127.0.0.1:8080"}, "127.0.0.1:8080", true},
      {{"http://LOCALHOST:8080"}, "localhost:8080", true},
      {{"https://localhost:8080"}, "LocalHost:8080", true},  // the scheme is not compared
      {{"http://127.0.0.1"}, "127.0.0.1:8080", false},       // ports as written
      {{"http://127.0.0.1:80"}, "127.0.0.1", false},
      {{"http://evil.example"}, "127.0.0.1:8080", false},
      {{"http://127.0.0.1:8080.evil.example"}, "127.0.0.1:8080", false},
      {{"null"}, "127.0.0.1:8080", false},
      {{""}, "", false},
      {{"http://127.0.0.1:8080", "http://127.0.0.1:8080"}, "127.0.0.1:8080", false},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = "GET";
    r.headers.Add("Host", c.host);
    // Add keeps repeated fields, so the last row really carries two Origin fields; they are
    // refused even though both match the host.
    for (const auto& o : c.origins) r.headers.Add("Origin", o);
    EXPECT_EQ(checkSameOrigin(r), c.ok) << (c.origins.empty() ? "(none)" : c.origins[0]) << " vs " << c.host;
  }
  // With an Origin but no Host field there is nothing to match, and the answer is a refusal.
  Request no_host;
  no_host.headers.Add("Origin", "http://127.0.0.1:8080");
  EXPECT_FALSE(checkSameOrigin(no_host));
}

// Field names and tokens match in any letter case, and a comma list is split with spaces and tabs
// trimmed. The token sits in the second Connection field, so stopping at the first would miss it.
// "up" must fail because only whole tokens count.
TEST(HeaderTokenTest, FindsATokenInAnyFieldOfTheName) {
  Headers h;
  h.Add("Connection", "keep-alive");
  h.Add("connection", " foo ,\tUpGrade ");
  EXPECT_TRUE(headerHasToken(h, "Connection", "upgrade"));
  EXPECT_FALSE(headerHasToken(h, "Connection", "up"));
  EXPECT_FALSE(headerHasToken(h, "Upgrade", "upgrade"));
}

TEST(ChallengeKeyTest, IsBase64OfSixteenBytes) {
  EXPECT_TRUE(isValidChallengeKey(kKey));
  EXPECT_TRUE(isValidChallengeKey("AAAAAAAAAAAAAAAAAAAAAA=="));
  // The bad keys are empty, 23 and 25 characters long, wrongly padded (21 characters and three
  // "="), hold a character outside the alphabet, or lack padding: 24 data characters would be 18
  // bytes, not 16.
  for (std::string_view bad : {"", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZQ===", "dGhlIHNhbXBsZSBub25jZ===",
                               "dGhlIHNhbXBsZSBub25j*Q==", "dGhlIHNhbXBsZSBub25jZQAA"}) {
    EXPECT_FALSE(isValidChallengeKey(bad)) << bad;
  }
}

// The method is checked first (405), then the header fields (400), and the origin last (403). The
// rows with two faults pin this order: a bare POST gets 405, and a bad key with a foreign origin
// gets 400.
TEST(CheckHandshakeTest, AnswersInOrder) {
  struct Case {
    const char* name;
    Request request;
    int status;  // 0: accepted
  };
  Request no_host = Handshake();
  no_host.headers.Del("Host");
  Request two_keys = Handshake();
  // A second key is refused even when it equals the first.
  two_keys.headers.Add("Sec-WebSocket-Key", kKey);
  Request no_upgrade = Handshake();
  no_upgrade.headers.Del("Upgrade");
  const std::vector<Case> cases = {
      {"plain", Handshake(), 0},
      {"same origin", Handshake({{"Origin", "http://127.0.0.1:8080"}}), 0},
      {"connection list", Handshake({{"Connection", "keep-alive, Upgrade"}}), 0},
      {"post", Handshake({}, "POST"), 405},
      {"post without upgrade",
       [] {
         Request r;
         r.method = "POST";
         return r;
       }(),
       405},
      {"no host", no_host, 400},
      {"no connection upgrade", Handshake({{"Connection", "keep-alive"}}), 400},
      {"no upgrade", no_upgrade, 400},
      {"upgrade h2c", Handshake({{"Upgrade", "h2c"}}), 400},
      {"version 8", Handshake({{"Sec-WebSocket-Version", "8"}}), 400},
      {"short key", Handshake({{"Sec-WebSocket-Key", "abc"}}), 400},
      {"two keys", two_keys, 400},
      {"foreign origin", Handshake({{"Origin", "http://evil.example"}}), 403},
      {"bad key and foreign origin", Handshake({{"Sec-WebSocket-Key", "abc"}, {"Origin", "http://evil.example"}}), 400},
  };
  for (const Case& c : cases) {
    std::optional<HandshakeRefusal> refusal = checkHandshake(Upgrader{}, c.request);
    EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.name;
    if (refusal) {
      EXPECT_FALSE(refusal->reason.empty()) << c.name;
      // Only a wrong version asks for the Sec-WebSocket-Version answer header, which
      // WebSocketPush::Handshake sets from this flag. The row is found by its name, so renaming
      // "version 8" breaks the check.
      EXPECT_EQ(refusal->advertise_version, std::string_view(c.name) == "version 8") << c.name;
    }
  }
}

// A CheckOrigin set on the upgrader replaces the same-origin rule: the foreign origin accepted
// here gets 403 from a default Upgrader in the table above.
TEST(CheckHandshakeTest, UsesTheUpgradersOriginCheck) {
  Upgrader open;
  open.CheckOrigin = [](const Request&) { return true; };
  EXPECT_FALSE(checkHandshake(open, Handshake({{"Origin", "http://evil.example"}})));
  EXPECT_EQ(Upgrader{}.ReadBufferSize, 1024u);
  EXPECT_EQ(Upgrader{}.WriteBufferSize, 1024u);
}

// Ticks stay on the grid of start plus whole periods, however late one is taken, so delays do not
// add up. Taken at 1003 ms, one whole period has passed and the next is 2000; taken exactly at
// 2000, the next is 3000, since the result must lie after the taken time.
TEST(TickerTest, NextTickIsTheFirstGridPointAfterTheTakenOne) {
  using std::chrono::milliseconds;
  const Ticker::Clock::time_point start{std::chrono::hours(5)};
  const milliseconds period(1000);
  struct Case {
    int64_t taken_ms;  // after start
    int64_t next_ms;
  };
  const Case cases[] = {
      {1000, 2000},  // on time
      {1003, 2000},  // a little late
      {1999, 2000}, {2000, 3000},
      {3500, 4000},              // a slow update: the waiting tick was taken late, the ones after it are lost
      {6000, 7000}, {-5, 1000},  // before the start (cannot happen, stays on the grid)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ticker::NextAfter(start, period, start + milliseconds(c.taken_ms)), start + milliseconds(c.next_ms))
        << c.taken_ms;
  }
}

// Stop is requested before Wait, which must then return false; with a period of an hour, a Wait
// that ignored the token would hang the test.
TEST(TickerTest, WaitEndsOnStop) {
  Ticker ticker(std::chrono::hours(1));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
}

// Counted from a start one hour back, the first tick of a 1 ms period is long overdue. Wait must
// report it as a tick, with true, not skip it or take it for a stop.
TEST(TickerTest, ATickAlreadyDueIsTakenAtOnce) {
  Ticker ticker(std::chrono::milliseconds(1), Ticker::Clock::now() - std::chrono::hours(1));
  std::stop_source stop;
  EXPECT_TRUE(ticker.Wait(stop.get_token()));
}

}  // namespace
}  // namespace corvane::server
