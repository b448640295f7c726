// corvane as a process under faults and hostile input, each against a limit
// set low for the test: strict start-up, listening on exactly the host asked
// for, the descriptor limit, signals, a receiver that goes silent, a flood of
// web clients that takes every descriptor, connections per client address, a
// request that trickles in, the aircraft limit, one aircraft flooded with
// frames, and a shutdown with a large store and requests in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sim/encoder.h"
#include "tests/support/beast_writer.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/raw_http.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tcp_server.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::Process;
namespace rawhttp = testing::rawhttp;

#ifndef CORVANE_BIN
#define CORVANE_BIN ""
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr milliseconds kBound{30000};  // of every wait for an event

using testing::Eventually;

// A connected socket to ip:port (IPv4 or IPv6 text), or -1 when refused.
int ConnectTo(const std::string& ip, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return -1;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return -1;
    len = sizeof *a;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ":port", every interface.
std::string AnyHost(uint16_t port) { return std::string(":").append(std::to_string(port)); }

bool Accepts(const std::string& ip, uint16_t port) {
  const int fd = ConnectTo(ip, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool HasIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One sample of /metrics, as "name{labels} value"; nothing when absent.
std::optional<double> Metric(uint16_t port, const std::string& series) {
  auto r = rawhttp::Get(port, "/metrics");
  if (!r || r->status != 200) return std::nullopt;
  size_t at = 0;
  while ((at = r->body.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || r->body[at - 1] == '\n') return std::stod(r->body.substr(at + series.size() + 1));
    ++at;
  }
  return std::nullopt;
}

// A number of /api/stats.
std::optional<int64_t> Stat(uint16_t port, const std::string& key) {
  auto r = rawhttp::Get(port, "/api/stats");
  if (!r || r->status != 200) return std::nullopt;
  const std::string name = "\"" + key + "\":";
  const size_t at = r->body.find(name);
  if (at == std::string::npos) return std::nullopt;
  return std::stoll(r->body.substr(at + name.size()));
}

// Identification squitters of `n` addresses from `first` on, as a receiver
// sends them.
std::vector<uint8_t> Idents(uint32_t first, int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) {
    const beast::Payload p = sim::EncodeIdentification(first + static_cast<uint32_t>(i), sim::kCapabilityAirborne,
                                                       sim::Identification{4, 0, "TEST"});
    testing::Append(out, testing::BeastFrame('3', 0x100000 + static_cast<uint64_t>(i), 0x80,
                                             std::vector<uint8_t>(p.begin(), p.end())));
  }
  return out;
}

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A receiver the test drives: each connection runs `serve` with the socket;
// the connection ends when it returns.
class Receiver {
 public:
  explicit Receiver(std::function<void(int fd, int index)> serve)
      : server_([this, serve](int fd) { serve(fd, count_.fetch_add(1)); }) {}
  uint16_t port() const { return server_.port(); }
  int connections() const { return server_.accepted(); }
  void Stop() { server_.Stop(); }

 private:
  std::atomic<int> count_{0};
  testing::TcpServer server_;
};

// Blocks until the peer closes the connection (or `give_up` is set).
void HoldUntilClosed(int fd, const std::atomic<bool>* give_up = nullptr) {
  char buf[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 100);
    if (give_up != nullptr && give_up->load()) return;
    if (n > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// Each test in an empty working directory of its own.
class BoundsTest : public testing::InScratchDir {
 protected:
  BoundsTest() : InScratchDir("bounds") {}
  void SetUp() override {
    if (std::string(CORVANE_BIN).empty()) GTEST_SKIP() << "corvane is not built";
    InScratchDir::SetUp();
  }

  // Writes `json` as c.json and starts corvane with it and `args`.
  std::unique_ptr<Process> Start(const std::string& json, std::vector<std::string> args = {},
                                 const std::string& prlimit = "") {
    testing::WriteFile((dir_ / "c.json").string(), json);
    args.insert(args.begin(), {"-config", (dir_ / "c.json").string()});
    if (prlimit.empty()) return std::make_unique<Process>(CORVANE_BIN, args);
    std::string nofile = "--nofile=";
    nofile += prlimit;
    args.insert(args.begin(), {nofile, CORVANE_BIN});
    return std::make_unique<Process>("/usr/bin/prlimit", args);
  }

  static bool Serving(uint16_t port) { return testing::Serving(port); }

  // A configuration with one enabled receiver at 127.0.0.1:rx.
  static std::string Config(uint16_t web, uint16_t rx, const std::string& server_extra = "",
                            const std::string& source_extra = "", const std::string& top_extra = "") {
    return R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(web) + server_extra +
           R"(}, "sources": [{"id": "rx", "name": "Rx", "host": "127.0.0.1", "port": )" + std::to_string(rx) +
           source_extra + R"(, "enabled": true}])" + top_extra + "}";
  }
};

// ---- start-up ----------------------------------------------------------------

TEST_F(BoundsTest, StartUpRefusesWhatItCannotUse) {
  testing::WriteFile((dir_ / "bad.json").string(), R"({"server": {"port": 9000}, oops})");
  testing::WriteFile((dir_ / "lat.json").string(),
                     R"({"sources": [{"id": "a", "host": "127.0.0.1", "port": 1, "latitude": 500, "enabled": true}]})");
  testing::WriteFile((dir_ / "port.json").string(), R"({"server": {"port": 70000}})");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the first line of standard error, after the log's time for status 1
  };
  const std::string want = ": want HOST:PORT, [IPv6]:PORT or :PORT with a port from 1 to 65535";
  const Case cases[] = {
      {{"-server", ":abc"}, 2, "invalid value \":abc\" for flag -server" + want},
      {{"-server", "abc"}, 2, "invalid value \"abc\" for flag -server" + want},
      {{"-server", ":"}, 2, "invalid value \":\" for flag -server" + want},
      {{"-server", "[::1]:p"}, 2, "invalid value \"[::1]:p\" for flag -server" + want},
      {{"-server", ":70000"}, 2, "invalid value \":70000\" for flag -server" + want},
      {{"-sources", "a:A:127.0.0.1:0"},
       2,
       "invalid value \"a:A:127.0.0.1:0\" for flag -sources: entry \"a:A:127.0.0.1:0\": port 0 is outside 1 to 65535"},
      {{"-config", "missing.json"}, 1, "Failed to read config file: open missing.json: No such file or directory"},
      {{"-config", "."}, 1, "Failed to read config file: read .: Is a directory"},
      {{"-config", "bad.json"},
       1,
       "Failed to parse config file: parse error at line 1, column 28: syntax error while parsing object key - "
       "invalid literal; last read: '9000}, o'; expected string literal"},
      {{"-config", "lat.json"}, 1, "Invalid config file lat.json: sources[0].latitude 500 is outside -90 to 90"},
      {{"-config", "port.json"}, 1, "Invalid config file port.json: server.port 70000 is outside 1 to 65535"},
  };
  for (const Case& c : cases) {
    const std::string what = c.args[0] + " " + c.args[1];
    auto r = testing::RunProcess(CORVANE_BIN, c.args, milliseconds(20000));
    EXPECT_EQ(r.status, c.status) << what;
    const std::string first = r.err.substr(0, r.err.find('\n'));
    if (c.status == 2) {
      EXPECT_EQ(first, c.err) << what;
      EXPECT_NE(r.err.find("\nUsage of "), std::string::npos) << what;
    } else {
      // "2006/01/02 15:04:05 " in front.
      ASSERT_GT(first.size(), 20u) << what << ": " << r.err;
      EXPECT_EQ(first.substr(20), c.err) << what;
    }
    EXPECT_EQ(r.out.find("Starting Corvane server"), std::string::npos) << what << ": " << r.out;
  }
}

TEST_F(BoundsTest, ListensOnExactlyTheHostItIsGiven) {
  const uint16_t web = testing::FreePort(), out = testing::FreePort();
  const std::string rx = "a:A:127.0.0.1:" + std::to_string(testing::FreePort());
  {
    auto p = Start(R"({"server": {"beast_out_port": )" + std::to_string(out) + "}}",
                   {"-server", "127.0.0.1:" + std::to_string(web), "-sources", rx});
    ASSERT_TRUE(Serving(web));
    ASSERT_TRUE(p->WaitForOutput("Beast output on 127.0.0.1:" + std::to_string(out) + "\n", kBound));
    EXPECT_NE(p->StdoutSoFar().find("Starting Corvane server on 127.0.0.1:" + std::to_string(web) + "\n"),
              std::string::npos);
    // 127.0.0.2 is this machine too, but not the host asked for: the web
    // server and the Beast output are not there.
    EXPECT_TRUE(Accepts("127.0.0.1", web));
    EXPECT_FALSE(Accepts("127.0.0.2", web));
    EXPECT_TRUE(Accepts("127.0.0.1", out));
    EXPECT_FALSE(Accepts("127.0.0.2", out));
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(kBound).status, 0);
  }
  {
    // ":PORT" is every interface.
    auto p = Start("{}", {"-server", AnyHost(web), "-sources", rx});
    ASSERT_TRUE(Serving(web));
    EXPECT_TRUE(Accepts("127.0.0.2", web));
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(kBound).status, 0);
  }
  if (HasIPv6Loopback()) {
    auto p = Start("{}", {"-server", "[::1]:" + std::to_string(web), "-sources", rx});
    ASSERT_TRUE(p->WaitForOutput("Starting Corvane server on [::1]:" + std::to_string(web) + "\n", kBound));
    ASSERT_TRUE(Eventually([&] { return Accepts("::1", web); }));
    EXPECT_FALSE(Accepts("127.0.0.1", web));
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(kBound).status, 0);
  }
}

TEST_F(BoundsTest, RaisesTheDescriptorLimitAndSaysWhatItGot) {
  struct Case {
    std::string limit;  // soft:hard
    std::string line;
  } cases[] = {
      {"256:4096", "File descriptor limit: 4096 (raised from 256)\n"},
      {"4096:4096", "File descriptor limit: 4096\n"},
  };
  for (const Case& c : cases) {
    const uint16_t web = testing::FreePort();
    auto p = Start("{}", {"-server", AnyHost(web), "-sources", "a:A:127.0.0.1:1"}, c.limit);
    ASSERT_TRUE(p->WaitForOutput(c.line, kBound)) << c.limit << ": " << p->StdoutSoFar() << p->StderrSoFar();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(kBound).status, 0) << c.limit;
  }
}

// ---- signals -------------------------------------------------------------------

TEST_F(BoundsTest, SighupShutsDownInOrderLikeSigterm) {
  const uint16_t web = testing::FreePort();
  auto p = Start("{}", {"-server", AnyHost(web), "-sources", "a:A:127.0.0.1:1"});
  ASSERT_TRUE(Serving(web));
  // Once the receiver's first attempt is told, nothing else is printed
  // until the shutdown's lines.
  ASSERT_TRUE(p->WaitForOutput("Failed to connect to A: ", kBound)) << p->StdoutSoFar();
  p->Signal(SIGHUP);
  auto r = p->Wait(kBound);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n\nShutting down...\nShutdown complete\n"), std::string::npos) << r.out;
}

TEST_F(BoundsTest, AStandardOutputThatWentAwayDoesNotKillIt) {
  const uint16_t web = testing::FreePort();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string bin = CORVANE_BIN, server = AnyHost(web);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(bin.c_str(), bin.c_str(), "-server", server.c_str(), "-sources", "a:A:127.0.0.1:1",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ASSERT_TRUE(Serving(web));
  // The reader goes away; the next line ("Shutting down...") meets a pipe
  // without a reader.
  ::close(out[0]);
  ::kill(pid, SIGTERM);
  int st = 0;
  bool ended = Eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  if (WIFEXITED(st)) {
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
}

// ---- receivers -------------------------------------------------------------------

TEST_F(BoundsTest, ASilentReceiverIsNoticedAndConnectedAgain) {
  const uint16_t web = testing::FreePort();
  std::atomic<bool> done{false};
  Receiver rx([&](int fd, int) { HoldUntilClosed(fd, &done); });  // accepts, then says nothing
  auto p = Start(Config(web, rx.port(), "", R"(, "silence_timeout": 1)"));
  ASSERT_TRUE(Serving(web));
  ASSERT_TRUE(Eventually([&] { return rx.connections() >= 1; }));
  const std::string up = R"(corvane_receiver_up{receiver="rx"})";
  ASSERT_TRUE(Eventually([&] { return Metric(web, up) == 1.0; }));
  // The silence ends the connection: down, a line, then connected again.
  ASSERT_TRUE(p->WaitForOutput("Error from Rx: parser error from rx: no data for 1s\n", kBound)) << p->StdoutSoFar();
  EXPECT_TRUE(Eventually([&] { return rx.connections() >= 2; }));
  EXPECT_TRUE(Eventually([&] { return Metric(web, R"(corvane_receiver_reconnects_total{receiver="rx"})") >= 1.0; }));
  done = true;
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kBound).status, 0);
  rx.Stop();
}

// ---- descriptors --------------------------------------------------------------------

// With 64 descriptors, 200 idle web connections take every one. Accepting
// pauses (one line, not one per attempt), a receiver that drops meanwhile
// still connects again with the descriptor held back, and the web server
// answers again once the flood is gone.
TEST_F(BoundsTest, AFloodOfConnectionsStarvesNeitherTheReceiversNorTheServerForGood) {
  // The sanitizers' runtime needs descriptors of its own (UBSan's vptr check
  // tests memory through a pipe) and reports nonsense in a process without any.
  if (kSanitized) GTEST_SKIP() << "a sanitized build cannot run out of descriptors";
  const uint16_t web = testing::FreePort();
  std::atomic<bool> drop{false}, done{false};
  Receiver rx([&](int fd, int index) {
    // The first connection ends when the test says; later ones stay.
    HoldUntilClosed(fd, index == 0 ? &drop : &done);
  });
  auto p = Start(Config(web, rx.port(), R"(, "max_connections_per_client": 100000)"), {}, "64:64");
  ASSERT_TRUE(Serving(web));
  ASSERT_TRUE(Eventually([&] { return rx.connections() == 1; }));

  std::vector<int> flood;
  for (int i = 0; i < 200; ++i) {
    const int fd = testing::ConnectLoopback(web);
    if (fd >= 0) flood.push_back(fd);
  }
  ASSERT_TRUE(p->WaitForOutput("http: Accept error: ", kBound, true)) << p->StderrSoFar();

  drop = true;
  EXPECT_TRUE(Eventually([&] { return rx.connections() == 2; })) << p->StdoutSoFar() << p->StderrSoFar();
  EXPECT_TRUE(p->WaitForOutput("Connected to Rx at 127.0.0.1:" + std::to_string(rx.port()), kBound));

  for (int fd : flood) ::close(fd);
  EXPECT_TRUE(Serving(web));
  // How many spells of pausing there are depends on how fast the flood's
  // queued connections are taken and closed; what holds is a pause, not a
  // spin: one line when a spell begins, one when it ends, and few attempts in
  // each (the pause doubles up to 1 s: a minute of it is under 100 attempts;
  // a spin makes thousands a second).
  std::string err;
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = err.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_TRUE(Eventually([&] {
    err = p->StderrSoFar();
    return count("http: accepting again after ") >= 1 &&
           count("http: Accept error: ") == count("http: accepting again after ");
  })) << err;
  for (size_t at = 0; (at = err.find("http: accepting again after ", at)) != std::string::npos; ++at) {
    const int attempts = std::atoi(err.c_str() + at + std::strlen("http: accepting again after "));
    EXPECT_GE(attempts, 1) << err;
    EXPECT_LE(attempts, 100) << err;
  }
  done = true;
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kBound).status, 0);
  rx.Stop();
}

TEST_F(BoundsTest, OneClientAddressMayHoldOnlySoManyConnections) {
  const uint16_t web = testing::FreePort();
  auto p = Start(Config(web, testing::FreePort(), R"(, "max_connections_per_client": 4)"));
  ASSERT_TRUE(Serving(web));
  std::vector<std::unique_ptr<rawhttp::Conn>> held;
  for (int i = 0; i < 4; ++i) {
    // The probes before may still hold their places for a moment.
    ASSERT_TRUE(Eventually([&] {
      auto c = std::make_unique<rawhttp::Conn>(web);
      if (!c->SendRequest("GET", "/api/stats")) return false;
      auto r = c->Read();
      if (!r || r->status != 200) return false;
      held.push_back(std::move(c));
      return true;
    })) << i;
  }
  // The fifth is closed as it comes, before any answer.
  rawhttp::Conn fifth(web);
  fifth.SendRequest("GET", "/api/stats");
  EXPECT_FALSE(fifth.Read());
  // A place given back is free again.
  held.front()->Close();
  EXPECT_TRUE(Eventually([&] {
    auto r = rawhttp::Get(web, "/api/stats");
    return r && r->status == 200;
  }));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kBound).status, 0);
}

// One byte now and then keeps a connection from being silent, but a whole
// request must still come within 10 seconds.
TEST_F(BoundsTest, ARequestThatTricklesInIsClosedAtItsDeadline) {
  const uint16_t web = testing::FreePort();
  auto p = Start(Config(web, testing::FreePort()));
  ASSERT_TRUE(Serving(web));
  rawhttp::Conn slow(web);
  ASSERT_TRUE(slow.Send("GET /api/stats HTTP/1.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // A header line of 'a's, one every half second, for up to 40 s.
  ASSERT_TRUE(slow.Send("X-Slow: "));
  for (int i = 0; i < 80 && !closed; ++i) {
    closed = !slow.StillOpen() || !slow.Send("a");
    if (!closed) std::this_thread::sleep_for(milliseconds(500));
  }
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(closed);
  std::cout << "the trickling request was closed after " << took.count() << " ms\n";
  // Others are served meanwhile and after.
  auto r = rawhttp::Get(web, "/api/stats");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kBound).status, 0);
}

// ---- memory ----------------------------------------------------------------------------

// With room for 1,000 aircraft, 1,500 addresses: 1,000 are tracked (which
// ones depends on the order the store takes a batch in), the rest refused and
// counted, and known aircraft keep updating when the same 1,500 come again.
TEST_F(BoundsTest, TheAircraftLimitRefusesNewAddressesAndCountsThem) {
  const uint16_t web = testing::FreePort();
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  Receiver rx([&](int fd, int) {
    const std::vector<uint8_t> all = Idents(0x100000, 1500);
    testing::SendAll(fd, all.data(), all.size());
    rounds = 1;
    Eventually([&] { return rounds.load() >= 2 || done; });
    testing::SendAll(fd, all.data(), all.size());
    HoldUntilClosed(fd, &done);
  });
  auto p = Start(Config(web, rx.port(), "", "", R"(, "settings": {"max_aircraft": 1000})"));
  ASSERT_TRUE(Serving(web));
  ASSERT_TRUE(Eventually([&] { return Metric(web, "corvane_aircraft_refused_total") == 500.0; }))
      << Metric(web, "corvane_aircraft_refused_total").value_or(-1);
  EXPECT_EQ(Stat(web, "total_aircraft"), 1000);
  EXPECT_EQ(Stat(web, "total_messages"), 1000);
  EXPECT_EQ(Metric(web, "corvane_aircraft_limit"), 1000.0);

  rounds = 2;  // all again: the tracked ones update, the others are refused again
  EXPECT_TRUE(Eventually([&] { return Metric(web, "corvane_aircraft_refused_total") == 1000.0; }));
  EXPECT_TRUE(Eventually([&] { return Stat(web, "total_messages") == 2000; }));
  EXPECT_EQ(Stat(web, "total_aircraft"), 1000);
  done = true;
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kBound).status, 0);
  rx.Stop();
}

// One address flooded with five million frames: what the store keeps for it
// stays small (every receive time of the flood would be 40 MB and more).
TEST_F(BoundsTest, OneAircraftFloodedWithFramesCostsLittleMemory) {
  if (kSanitized) GTEST_SKIP() << "resident memory of a sanitized build says nothing";
  const uint16_t web = testing::FreePort();
  constexpr int kFrames = 5'000'000;
  std::atomic<bool> go{false}, done{false};
  Receiver rx([&](int fd, int) {
    std::vector<uint8_t> batch;
    const std::vector<uint8_t> one = Idents(0x4840D6, 1);
    for (int i = 0; i < 10000; ++i) testing::Append(batch, one);
    Eventually([&] { return go || done; });
    for (int i = 0; i < kFrames / 10000 && !done; ++i) {
      if (!testing::SendAll(fd, batch.data(), batch.size())) return;
    }
    HoldUntilClosed(fd, &done);
  });
  auto p = Start(Config(web, rx.port()));
  ASSERT_TRUE(Serving(web));
  ASSERT_TRUE(Eventually([&] { return rx.connections() == 1; }));
  const long before = RssKb(p->pid());
  go = true;
  const std::string merged = R"(corvane_receiver_frames_merged_total{receiver="rx"})";
  ASSERT_TRUE(Eventually([&] { return Metric(web, merged) == double(kFrames); }, milliseconds(120000)))
      << Metric(web, merged).value_or(-1);
  const long after = RssKb(p->pid());
  std::cout << "resident memory before the flood " << before / 1024 << " MB, after " << after / 1024 << " MB\n";
  EXPECT_LT(after - before, 24 * 1024);
  done = true;
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kBound).status, 0);
  rx.Stop();
}

// ---- shutdown --------------------------------------------------------------------------

// 30,000 aircraft and four large answers stuck in flight (their clients
// read nothing): the orderly shutdown still ends in time.
TEST_F(BoundsTest, ShutdownEndsInTimeWithALargeStoreAndRequestsInFlight) {
  const uint16_t web = testing::FreePort();
  constexpr int kAircraft = 30000;
  std::atomic<bool> done{false};
  Receiver rx([&](int fd, int) {
    const std::vector<uint8_t> all = Idents(0x200000, kAircraft);
    testing::SendAll(fd, all.data(), all.size());
    HoldUntilClosed(fd, &done);
  });
  auto p = Start(Config(web, rx.port(), "", "", R"(, "settings": {"max_aircraft": 100000})"));
  ASSERT_TRUE(Serving(web));
  ASSERT_TRUE(Eventually([&] { return Stat(web, "total_aircraft") == kAircraft; }));
  std::vector<std::unique_ptr<rawhttp::Conn>> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(std::make_unique<rawhttp::Conn>(web));
    ASSERT_TRUE(stuck.back()->SendRequest("GET", "/api/debug/aircraft"));
  }
  // Each answer has begun: its first bytes are here, the rest waits on us.
  for (auto& c : stuck) {
    pollfd pf{c->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, static_cast<int>(kBound.count())), 1);
  }
  const auto start = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  auto r = p->Wait(kBound);
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "shutdown with " << kAircraft << " aircraft and 4 answers in flight took " << took.count() << " ms\n";
  // Not the watchdog's exit: the orderly path finished within its budget.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Shutdown complete\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Shutdown did not finish"), std::string::npos) << r.err;
  done = true;
  rx.Stop();
}

}  // namespace
}  // namespace corvane
