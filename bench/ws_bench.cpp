// The WebSocket push under load: 300 positioned aircraft with full histories
// in a merger fed once a second, the Server in this process on 127.0.0.1, and
// 200 WebSocket clients in a child process (forked before any thread starts)
// for 30 seconds. Reports the updates each client missed (must be 0), the
// server process's CPU and memory, and the time from each tick to the first
// and to the last client's complete receipt.
//
// The tick is taken as the merger clock's reading by the push task's
// snapshot, which follows the tick at once. Both processes read the same
// monotonic clock. Sizes can be changed with WS_BENCH_SECONDS,
// WS_BENCH_CLIENTS, WS_BENCH_AIRCRAFT and WS_BENCH_CLIENT_THREADS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <string_view>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "assets/static.h"
#include "bench/fleet.h"
#include "internal/common/bounded_queue.h"
#include "internal/merger/merger.h"
#include "internal/server/server.h"

namespace corvane {
namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kPrefix = 8192;  // bytes of a message's start in its key

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

uint64_t Fnv(uint64_t h, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  return h;
}

bool ReadAll(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const void* p, size_t n) {
  const auto* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t r = ::write(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One received "aircraft_update": which message (same bytes, same key at
// every client), when it was complete, how large.
struct Receipt {
  uint64_t key;
  int64_t at_ns;
  uint64_t size;
  int64_t timestamp;  // the message's "timestamp"
};

// ---- Client process ---------------------------------------------------------
//
// Lean clients, so that the clients' process takes little of the machine:
// plain sockets, the handshake written by hand, frame headers parsed, the
// first kPrefix bytes of each message kept for its key and the rest dropped
// in the kernel (MSG_TRUNC) without a copy.

class RawClient {
 public:
  bool Connect(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    const std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!WriteAll(fd_, req.data(), req.size())) return false;
    // Byte by byte, so nothing after the answer is taken from the stream.
    std::string answer;
    char c;
    while (answer.size() < 4096 && answer.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_, &c, 1, 0) != 1) return false;
      answer.push_back(c);
    }
    if (answer.rfind("HTTP/1.1 101", 0) != 0) return false;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
  }

  int fd() const { return fd_; }
  bool ended() const { return ended_; }
  bool got_initial() const { return !first_; }
  const std::vector<Receipt>& receipts() const { return receipts_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads what is there; false once the connection has ended.
  bool OnReadable() {
    while (!ended_) {
      ssize_t n;
      if (!in_payload_) {
        n = ::recv(fd_, hdr_ + hdr_len_, HeaderSize() - hdr_len_, 0);
        if (n > 0) {
          hdr_len_ += static_cast<size_t>(n);
          if (hdr_len_ == HeaderSize()) StartFrame();
          continue;
        }
      } else if (remaining_ == 0) {
        EndFrame();
        continue;
      } else if (opcode_ != 0x8 && prefix_.size() < kPrefix) {
        char buf[kPrefix];
        n = ::recv(fd_, buf, std::min<uint64_t>(remaining_, kPrefix - prefix_.size()), 0);
        if (n > 0) prefix_.append(buf, static_cast<size_t>(n));
      } else {
        n = ::recv(fd_, nullptr, std::min<uint64_t>(remaining_, 1u << 30), MSG_TRUNC);
      }
      if (n > 0) {
        remaining_ -= static_cast<uint64_t>(n);
        size_ += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      ended_ = true;
    }
    return false;
  }

 private:
  // 2 bytes, then 2 or 8 more for a long length (server frames are unmasked).
  size_t HeaderSize() const {
    if (hdr_len_ < 2) return 2;
    const unsigned len7 = static_cast<unsigned char>(hdr_[1]) & 0x7f;
    return len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
  }
  void StartFrame() {
    const unsigned b0 = static_cast<unsigned char>(hdr_[0]), b1 = static_cast<unsigned char>(hdr_[1]);
    fin_ = (b0 & 0x80) != 0;
    opcode_ = b0 & 0x0f;
    uint64_t len = b1 & 0x7f;
    if (len == 126)
      len = static_cast<uint64_t>(static_cast<unsigned char>(hdr_[2])) << 8 | static_cast<unsigned char>(hdr_[3]);
    if (len == 127) {
      len = 0;
      for (int i = 2; i < 10; ++i) len = len << 8 | static_cast<unsigned char>(hdr_[i]);
    }
    remaining_ = len;
    hdr_len_ = 0;
    in_payload_ = true;
  }
  void EndFrame() {
    in_payload_ = false;
    if (opcode_ == 0x8) {
      ended_ = true;
      return;
    }
    if (opcode_ >= 0x8 || !fin_) return;  // control frame, or more of the message follows
    if (first_) {
      first_ = false;
    } else if (prefix_.rfind(R"({"type":"aircraft_update")", 0) == 0) {
      constexpr std::string_view kStart = R"({"type":"aircraft_update","timestamp":)";
      receipts_.push_back({Fnv(1469598103934665603ull, prefix_.data(), prefix_.size()) ^ size_, NowNs(), size_,
                           std::atoll(prefix_.c_str() + kStart.size())});
    }
    prefix_.clear();
    size_ = 0;
  }

  int fd_ = -1;
  char hdr_[10];
  size_t hdr_len_ = 0;
  bool in_payload_ = false, fin_ = false, ended_ = false, first_ = true;
  unsigned opcode_ = 0;
  uint64_t remaining_ = 0, size_ = 0;
  std::string prefix_;
  std::vector<Receipt> receipts_;
};

// Connects the clients, says "R" once each has its initial message, reads
// until the parent says stop, then sends every receipt back.
[[noreturn]] void ClientProcess(int in, int out, int clients, int threads) {
  uint16_t port = 0;
  if (!ReadAll(in, &port, sizeof port)) std::_Exit(1);
  std::vector<std::unique_ptr<RawClient>> all;
  bool ok = true;
  for (int i = 0; i < clients && ok; ++i) {
    all.push_back(std::make_unique<RawClient>());
    ok = all.back()->Connect(port);
  }
  std::atomic<int> ready{0};
  std::atomic<bool> stopping{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads && ok; ++t) {
    pool.emplace_back([&, t] {
      const int ep = ::epoll_create1(0);
      std::vector<RawClient*> mine;
      for (size_t i = static_cast<size_t>(t); i < all.size(); i += static_cast<size_t>(threads)) {
        mine.push_back(all[i].get());
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = all[i].get();
        ::epoll_ctl(ep, EPOLL_CTL_ADD, all[i]->fd(), &ev);
      }
      std::vector<bool> counted(mine.size(), false);
      epoll_event evs[64];
      while (!stopping.load(std::memory_order_relaxed)) {
        const int n = ::epoll_wait(ep, evs, 64, 100);
        for (int i = 0; i < n; ++i) {
          auto* c = static_cast<RawClient*>(evs[i].data.ptr);
          if (!c->OnReadable()) ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd(), nullptr);
        }
        for (size_t i = 0; i < mine.size(); ++i) {
          if (!counted[i] && (mine[i]->got_initial() || mine[i]->ended())) {
            counted[i] = true;
            ready.fetch_add(1);
          }
        }
      }
      ::close(ep);
    });
  }
  const auto give_up = Steady::now() + std::chrono::minutes(5);
  while (ok && ready.load() < clients && Steady::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const char r = ok && ready.load() == clients ? 'R' : 'F';
  WriteAll(out, &r, 1);
  const double cpu0 = CpuSeconds();
  const auto t0 = Steady::now();
  char stop;
  ReadAll(in, &stop, 1);
  const double cpu_per_s = (CpuSeconds() - cpu0) / std::chrono::duration<double>(Steady::now() - t0).count();
  stopping = true;
  for (auto& t : pool) t.join();
  WriteAll(out, &cpu_per_s, sizeof cpu_per_s);
  uint32_t n = static_cast<uint32_t>(all.size());
  WriteAll(out, &n, sizeof n);
  for (auto& c : all) {
    const uint32_t count = static_cast<uint32_t>(c->receipts().size());
    const uint8_t early = c->ended() ? 1 : 0;
    WriteAll(out, &count, sizeof count);
    WriteAll(out, &early, sizeof early);
    WriteAll(out, c->receipts().data(), count * sizeof(Receipt));
    c->Close();
  }
  std::_Exit(0);
}

// ---- Server process ---------------------------------------------------------

// The real clock, noting when each snapshot of aircraft was taken.
class TickClock final : public common::Clock {
 public:
  struct Read {
    int64_t steady_ns;
    int64_t wall_s;  // whole seconds, as a message's "timestamp"
    std::thread::id thread;
  };
  common::Time Now() const override {
    const common::Time t = common::Time::Now();
    std::lock_guard lock(mu_);
    reads_.push_back({std::chrono::duration_cast<std::chrono::nanoseconds>(t.steady.time_since_epoch()).count(),
                      std::chrono::floor<std::chrono::seconds>(t.wall.time_since_epoch()).count(),
                      std::this_thread::get_id()});
    return t;
  }
  std::vector<Read> Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Read> reads_;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

struct Setup {
  int to_child, from_child;
  int clients, aircraft, seconds;
  pid_t child;
};

void RunPush(benchmark::State& state, const Setup& s) {
  TickClock clock;
  auto merger = merger::NewMerger(clock);
  bench::FillFleet(*merger, s.aircraft);
  // Keep every aircraft fresh, as a receiver would.
  std::jthread feeder([&](std::stop_token stop) { bench::FeedFleet(*merger, s.aircraft, stop); });
  // Every client comes from 127.0.0.1: room for all of them.
  server::ListenOptions listen;
  listen.maxConnectionsPerClient = s.clients + 1;
  auto server = server::NewServer(0, *merger, assets::Static, {50.5, 1.5, "Bench"}, listen);
  auto task = std::async(std::launch::async, [&] { return server->Start(); });
  const uint16_t port = server->WaitListening(std::chrono::seconds(10));
  const int64_t clients_started = NowNs();
  char ready = 'F';
  if (port == 0 || !WriteAll(s.to_child, &port, sizeof port) || !ReadAll(s.from_child, &ready, 1) || ready != 'R') {
    state.SkipWithError("the clients did not connect");
  }
  for (auto _ : state) {
    if (ready != 'R') break;
    // Let the connect burst's initial messages drain first.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int64_t window_start = NowNs();
    const double cpu0 = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
    const double cpu1 = CpuSeconds();
    const int64_t window_end = NowNs();
    const auto [rss, hwm] = bench::MemoryMiB();
    // Room for the last ticks' deliveries before the clients stop.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const char stop = 'S';
    WriteAll(s.to_child, &stop, 1);

    double client_cpu = 0;
    uint32_t n = 0;
    ReadAll(s.from_child, &client_cpu, sizeof client_cpu);
    ReadAll(s.from_child, &n, sizeof n);
    struct Seen {
      int count = 0;
      int64_t first = INT64_MAX, last = 0;
      uint64_t size = 0;
      int64_t timestamp = 0;
      bool taken = false;
    };
    std::map<uint64_t, Seen> seen;
    int ended_early = 0;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t count = 0;
      uint8_t early = 0;
      ReadAll(s.from_child, &count, sizeof count);
      ReadAll(s.from_child, &early, sizeof early);
      std::vector<Receipt> rs(count);
      ReadAll(s.from_child, rs.data(), count * sizeof(Receipt));
      ended_early += early;
      for (const Receipt& r : rs) {
        Seen& x = seen[r.key];
        ++x.count;
        x.first = std::min(x.first, r.at_ns);
        x.last = std::max(x.last, r.at_ns);
        x.size = r.size;
        x.timestamp = r.timestamp;
      }
    }
    // Every client gets the messages in tick order. Each tick, in order, takes
    // the earliest message not yet taken that was first received after it and
    // whose timestamp is the tick's second or the next (it is read just after
    // the snapshot). Ticks from the connect burst on take part, so that a
    // late message of theirs is not counted for a window tick.
    std::vector<Seen*> by_first;
    for (auto& [key, x] : seen) by_first.push_back(&x);
    std::sort(by_first.begin(), by_first.end(), [](const Seen* a, const Seen* b) { return a->first < b->first; });
    int64_t missed = 0;
    double bytes = 0;
    std::vector<double> to_first, to_last;
    size_t updates = 0;
    // The snapshots of "initial_data" are taken on another thread than the
    // ticks: the ticking thread is the one that read the clock most often in
    // the window.
    const std::vector<TickClock::Read> reads = clock.Reads();
    std::map<std::thread::id, int> reads_by_thread;
    for (const TickClock::Read& r : reads) {
      if (r.steady_ns >= window_start && r.steady_ns <= window_end) ++reads_by_thread[r.thread];
    }
    std::thread::id ticking;
    int most = 0;
    for (const auto& [id, count] : reads_by_thread) {
      if (count > most) {
        most = count;
        ticking = id;
      }
    }
    // A tick's snapshots read the clock more than once (aircraft, then
    // statistics): its first reading stands for it.
    int64_t previous_tick = INT64_MIN / 2;
    for (const TickClock::Read& tick : reads) {
      const int64_t t = tick.steady_ns;
      if (tick.thread != ticking) continue;
      const bool same_tick = t - previous_tick < 500'000'000;
      if (!same_tick) previous_tick = t;
      if (same_tick || t < clients_started || t > window_end) continue;
      Seen* match = nullptr;
      for (Seen* x : by_first) {
        if (!x->taken && x->first > t && (x->timestamp == tick.wall_s || x->timestamp == tick.wall_s + 1)) {
          match = x;
          break;
        }
      }
      if (match) match->taken = true;
      if (match && std::getenv("WS_BENCH_VERBOSE")) {
        std::fprintf(stderr, "tick %.3f s: %d clients, first %.1f ms, last %.1f ms\n",
                     static_cast<double>(t - window_start) / 1e9, match->count,
                     static_cast<double>(match->first - t) / 1e6, static_cast<double>(match->last - t) / 1e6);
      }
      if (t < window_start) continue;
      ++updates;
      if (!match) {
        missed += s.clients;
        continue;
      }
      missed += s.clients - match->count;
      to_first.push_back(static_cast<double>(match->first - t) / 1e6);
      to_last.push_back(static_cast<double>(match->last - t) / 1e6);
      bytes += static_cast<double>(match->size);
    }
    const double wall = static_cast<double>(window_end - window_start) / 1e9;
    state.counters["clients"] = s.clients;
    state.counters["aircraft"] = s.aircraft;
    state.counters["updates"] = static_cast<double>(updates);
    state.counters["missed"] = static_cast<double>(missed);
    state.counters["clients_lost"] = ended_early;
    state.counters["msg_MiB"] = to_last.empty() ? 0 : bytes / static_cast<double>(to_last.size()) / (1 << 20);
    state.counters["sent_GiB_per_s"] =
        to_last.empty() ? 0 : bytes * s.clients / static_cast<double>(to_last.size()) / (1 << 30);
    state.counters["cpu_s_per_s"] = (cpu1 - cpu0) / wall;
    state.counters["client_cpu_s_per_s"] = client_cpu;
    state.counters["rss_MiB"] = rss;
    state.counters["peak_rss_MiB"] = hwm;
    state.counters["tick_to_first_med_ms"] = Percentile(to_first, 0.5);
    state.counters["tick_to_last_med_ms"] = Percentile(to_last, 0.5);
    state.counters["tick_to_last_max_ms"] = to_last.empty() ? 0 : *std::max_element(to_last.begin(), to_last.end());
  }
  server->Stop();
  task.get();
  feeder.request_stop();
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  corvane::Setup s{};
  s.clients = corvane::EnvInt("WS_BENCH_CLIENTS", 200);
  s.aircraft = corvane::EnvInt("WS_BENCH_AIRCRAFT", 300);
  s.seconds = corvane::EnvInt("WS_BENCH_SECONDS", 30);
  const int client_threads = corvane::EnvInt("WS_BENCH_CLIENT_THREADS", 4);
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return 1;
  // Fork before any thread exists.
  s.child = ::fork();
  if (s.child < 0) return 1;
  if (s.child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    corvane::ClientProcess(down[0], up[1], s.clients, client_threads);
  }
  ::close(down[0]);
  ::close(up[1]);
  s.to_child = down[1];
  s.from_child = up[0];

  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("ws_push", [&s](benchmark::State& st) { corvane::RunPush(st, s); })
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(s.to_child);
  ::kill(s.child, SIGTERM);
  int status = 0;
  ::waitpid(s.child, &status, 0);
  return 0;
}
