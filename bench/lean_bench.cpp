// The push as the page meets it: the real corvane fed by feedsim (N aircraft,
// three receivers), with WebSocket clients of the lean stream (or of the full
// form, LEAN_BENCH_FULL=1) on 127.0.0.1, offering permessage-deflate as a
// browser does (LEAN_BENCH_DEFLATE=0: not). After a warm-up it reports, over the
// window: the bytes each client received per positioned aircraft per second,
// corvane's CPU seconds per second and resident memory (also per aircraft),
// and the longest time between two updates at any client.
//
// Sizes: LEAN_BENCH_AIRCRAFT (300), LEAN_BENCH_CLIENTS (10),
// LEAN_BENCH_SECONDS (30), LEAN_BENCH_WARMUP (30). LEAN_BENCH_CLIENTS=0
// measures corvane with nobody connected. The programs are found beside this
// binary's build directory (../cmd/...).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using Steady = std::chrono::steady_clock;

// An unset or empty variable gives the default; text that is not a number gives 0.
int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

// Cuts the last two parts off this binary's own path: /b/bench/lean_bench becomes /b/bench and
// then /b. readlink adds no terminator, so the length comes from its result.
std::string BuildDir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe(buf, n > 0 ? static_cast<size_t>(n) : 0);
  exe = exe.substr(0, exe.rfind('/'));  // .../bench
  return exe.substr(0, exe.rfind('/'));
}

// Binds to port 0 so that the kernel chooses, reads the number back and releases it for the
// program that is to listen there.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Starts a program with its output discarded and returns its process id, which the caller must
// signal and wait for. args[0] has to be a path, since execv does not search PATH.
pid_t Spawn(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails. _Exit ends the child without running the exit handlers or
    // flushing the buffers it copied from the parent.
    std::_Exit(127);
  }
  return pid;
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns headers and body together, or an empty string without a connection. "Connection: close"
// matters: the read loop takes the server's closing as the end of the answer.
std::string HttpGet(uint16_t port, const std::string& path) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::write(fd, req.data(), req.size()) < 0) return {};
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

double MetricValue(const std::string& body, const std::string& name) {
  // The newline before and the space after make the whole name match, not just the beginning of a
  // longer one. "\nx 300" yields 300 for "x"; a missing name yields 0.
  const size_t at = body.find("\n" + name + " ");
  return at == std::string::npos ? 0 : std::atof(body.c_str() + at + name.size() + 2);
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  // The program name, field 2, stands in parentheses and may itself contain spaces, so counting
  // starts after the last ')', at field 3. Fields 14 and 15 are user and system time in clock
  // ticks: at 100 ticks a second, 250 and 50 make 3 seconds.
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::atof(f.c_str());
    if (i == 15) stime = std::atof(f.c_str());
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The kernel gives VmRSS in kB, hence the division; 0 if there is no such line.
double RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

// A WebSocket client that counts bytes and notes when each message ended.
class Client {
 public:
  // Sends the upgrade request and checks the answer: anything but a 101, or a lean request the
  // server does not confirm, is a failure. On success the socket is made non-blocking for
  // OnReadable.
  bool Open(uint16_t port, bool lean, bool deflate) {
    fd_ = Connect(port);
    if (fd_ < 0) return false;
    std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n";
    if (lean) req += "Sec-WebSocket-Protocol: corvane.lean.v1\r\n";
    if (deflate) req += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
    req += "\r\n";
    if (::write(fd_, req.data(), req.size()) < 0) return false;
    std::string answer;
    // One byte at a time, so that reading stops exactly at the blank line. A larger read could
    // swallow the start of the first frame, which Parse would then miss.
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) answer.push_back(c);
    if (answer.rfind("HTTP/1.1 101", 0) != 0) return false;
    if (lean && answer.find("corvane.lean.v1") == std::string::npos) return false;
    // Offering compression is not enough; the server's answer tells whether it is in use.
    compressed_ = answer.find("permessage-deflate") != std::string::npos;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
  }
  int fd() const { return fd_; }
  bool compressed() const { return compressed_; }

  // Reads until nothing is left, which relies on the non-blocking mode set in Open; a closed
  // connection or an error ends it too. The count covers frame headers and payload as sent,
  // compressed or not, but not the handshake.
  void OnReadable() {
    char buf[1 << 16];
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      bytes_ += static_cast<uint64_t>(n);
      Parse(buf, static_cast<size_t>(n));
    }
  }

  uint64_t bytes() const { return bytes_; }
  const std::vector<Steady::time_point>& ends() const { return ends_; }

 private:
  // Frame headers only: the payload is skipped.
  void Parse(const char* p, size_t n) {
    // A read can end anywhere in a frame, so the state outlives the call: hdr_ gathers an
    // unfinished header and remaining_ is the payload still to skip.
    while (n > 0) {
      if (remaining_ > 0) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, n));
        remaining_ -= take;
        p += take;
        n -= take;
        if (remaining_ == 0 && fin_) ends_.push_back(Steady::now());
        continue;
      }
      hdr_.push_back(*p++);
      --n;
      if (hdr_.size() < 2) continue;
      // Lengths up to 125 stand in these seven bits. 126 means two more bytes hold the length and
      // 127 means eight, highest byte first: 126, 0x01, 0x2C is 300, with a header of 4 bytes.
      // Frames from a server carry no mask, so no key follows.
      const unsigned len7 = static_cast<unsigned char>(hdr_[1]) & 0x7f;
      const size_t need = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
      if (hdr_.size() < need) continue;
      uint64_t len = len7;
      if (len7 == 126)
        len = (static_cast<uint64_t>(static_cast<unsigned char>(hdr_[2])) << 8) | static_cast<unsigned char>(hdr_[3]);
      if (len7 == 127) {
        len = 0;
        for (int i = 2; i < 10; ++i) len = len << 8 | static_cast<unsigned char>(hdr_[i]);
      }
      // True for the last frame of a data message. Opcodes from 8 up are control frames, so 0x81
      // (text) and 0x80 (a final continuation) count as an update, while 0x89 (ping) does not.
      fin_ = (static_cast<unsigned char>(hdr_[0]) & 0x80) != 0 && (static_cast<unsigned char>(hdr_[0]) & 0x0f) < 8;
      hdr_.clear();
      remaining_ = len;
      // An empty payload never reaches the branch above, so its end is noted here.
      if (len == 0 && fin_) ends_.push_back(Steady::now());
    }
  }

  int fd_ = -1;
  bool compressed_ = false;
  std::string hdr_;
  uint64_t remaining_ = 0;
  bool fin_ = false;
  uint64_t bytes_ = 0;
  std::vector<Steady::time_point> ends_;
};

// Starts feedsim and corvane as child processes, connects the clients and lets one thread read for
// all of them while this one sleeps, samples the metrics and computes the results. The children
// are ended and waited for on the way out, also when a client failed to connect.
void RunLean(benchmark::State& state) {
  const int aircraft = EnvInt("LEAN_BENCH_AIRCRAFT", 300);
  const int clients = EnvInt("LEAN_BENCH_CLIENTS", 10);
  const int seconds = EnvInt("LEAN_BENCH_SECONDS", 30);
  const int warmup = EnvInt("LEAN_BENCH_WARMUP", 30);
  const bool lean = EnvInt("LEAN_BENCH_FULL", 0) == 0;
  const bool deflate = EnvInt("LEAN_BENCH_DEFLATE", 1) != 0;
  const std::string build = BuildDir();
  const uint16_t p1 = FreePort(), p2 = FreePort(), p3 = FreePort(), web = FreePort();
  auto addr = [](uint16_t p) { return "127.0.0.1:" + std::to_string(p); };
  const pid_t sim = Spawn({build + "/cmd/feedsim/feedsim", "-aircraft", std::to_string(aircraft), "-seed", "15",
                           "-listen", addr(p1) + "," + addr(p2) + "," + addr(p3), "-receivers",
                           "51.74,-0.46;51.34,-0.13;51.34,-0.79", "-range", "400"});
  // Half a second for feedsim to open its ports before corvane is pointed at them.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const pid_t cv = Spawn({build + "/cmd/corvane/corvane", "-server", addr(web), "-sources",
                          "n:North:" + addr(p1) + ":51.74:-0.46,se:South East:" + addr(p2) +
                              ":51.34:-0.13,sw:South West:" + addr(p3) + ":51.34:-0.79"});
  std::string metrics;
  // Up to 100 tries, 100 ms apart, until corvane's web port answers; the clients below connect
  // only once.
  for (int i = 0; i < 100 && metrics.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    metrics = HttpGet(web, "/metrics");
  }
  std::vector<std::unique_ptr<Client>> all;
  const int ep = ::epoll_create1(0);
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_unique<Client>();
    if (!c->Open(web, lean, deflate)) {
      state.SkipWithError("a client could not connect");
      // Leaves the loop but not the function, as the children still have to be ended. After
      // SkipWithError the measuring loop does not run.
      break;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // epoll hands this pointer back to the reader thread. The Client lives on the heap, so its
    // address holds when `all` grows.
    ev.data.ptr = c.get();
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd(), &ev);
    all.push_back(std::move(c));
  }
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    epoll_event evs[64];
    while (!stop) {
      // The timeout of 100 ms lets the thread notice `stop` even when no data arrives.
      const int n = ::epoll_wait(ep, evs, 64, 100);
      for (int i = 0; i < n; ++i) static_cast<Client*>(evs[i].data.ptr)->OnReadable();
    }
  });
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(warmup));
    // Totals at the start of the window, subtracted later so that warm-up traffic does not count.
    std::vector<uint64_t> bytes0;
    for (auto& c : all) bytes0.push_back(c->bytes());
    const auto t0 = Steady::now();
    const double cpu0 = CpuSeconds(cv);
    double positioned = 0;
    int samples = 0;
    for (int s = 0; s < seconds; ++s) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // The number of positioned aircraft can change during the window, so it is sampled every
      // second and averaged. The window must last at least one second to have a sample.
      positioned += MetricValue(HttpGet(web, "/metrics"), "corvane_aircraft_positioned");
      ++samples;
    }
    const double cpu1 = CpuSeconds(cv);
    const auto t1 = Steady::now();
    // The requests in the loop take time as well, so rates are divided by the measured span, not
    // by the configured seconds.
    const double wall = std::chrono::duration<double>(t1 - t0).count();
    const double rss = RssMiB(cv);
    positioned /= samples;
    double bytes = 0;
    double max_gap = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      bytes += static_cast<double>(all[i]->bytes() - bytes0[i]);
      const auto& ends = all[i]->ends();
      for (size_t k = 1; k < ends.size(); ++k) {
        // A gap belongs to the window in which it ends, so the first one may have begun before t0.
        // With no such pair of messages the result stays 0.
        if (ends[k] < t0 || ends[k] > t1) continue;
        max_gap = std::max(max_gap, std::chrono::duration<double>(ends[k] - ends[k - 1]).count());
      }
    }
    const std::string after = HttpGet(web, "/metrics");
    state.counters["aircraft_positioned"] = positioned;
    state.counters["clients"] = clients;
    state.counters["compressed"] = !all.empty() && all[0]->compressed() ? 1 : 0;
    // 18,000,000 bytes for 10 clients over 30 seconds with 300 aircraft make 200. The lower limit
    // of 1 avoids dividing by zero when nothing is positioned.
    state.counters["bytes_per_aircraft_s"] = clients > 0 ? bytes / clients / wall / std::max(positioned, 1.0) : 0;
    state.counters["cpu_s_per_s"] = (cpu1 - cpu0) / wall;
    state.counters["rss_MiB"] = rss;
    state.counters["rss_KiB_per_aircraft"] = rss * 1024 / std::max(MetricValue(after, "corvane_aircraft_tracked"), 1.0);
    state.counters["max_update_gap_s"] = max_gap;
  }
  // The reader has to finish before the epoll descriptor is closed and the clients it points to
  // are destroyed.
  stop = true;
  reader.join();
  ::close(ep);
  ::kill(cv, SIGTERM);
  ::kill(sim, SIGTERM);
  ::waitpid(cv, nullptr, 0);
  ::waitpid(sim, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A single iteration already contains the warm-up and the whole window, so the library must not
  // repeat it to reach its own minimum time.
  benchmark::RegisterBenchmark("lean_push", RunLean)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
