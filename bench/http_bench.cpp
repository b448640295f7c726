// The web server under wrk: 200 positioned aircraft with full histories in a
// merger fed once a second, the Server in this process on 127.0.0.1, and wrk
// with 50 keep-alive connections against /api/stats, /api/aircraft, one
// aircraft's details and one receiver's coverage.
// bench/http_bench.sh installs wrk when it is missing and runs this.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "assets/static.h"
#include "bench/fleet.h"
#include "internal/merger/merger.h"
#include "internal/server/server.h"

namespace corvane {
namespace {

// Must stay above 7: main asks for aircraft 400007, which is 0x400000 + 7.
constexpr int kAircraft = 200;

// Owns the merger, the thread that feeds it and the server that reads it. Members are destroyed in
// reverse order, so the merger, declared first, outlives both users.
class Fixture {
 public:
  Fixture() {
    bench::FillFleet(*merger_, kAircraft);
    // Keep every aircraft fresh for as long as we run.
    feeder_ = std::jthread([this](std::stop_token stop) { bench::FeedFleet(*merger_, kAircraft, stop); });
    server_ = server::NewServer(0, *merger_, assets::Static, {50.5, 1.5, "Bench"});
    // Start runs on a thread of its own while this one waits for the port. A port of 0 is what
    // main takes as a failed start.
    task_ = std::async(std::launch::async, [this] { return server_->Start(); });
    port_ = server_->WaitListening(std::chrono::seconds(10));
  }
  ~Fixture() {
    // The server is stopped first, so that get() can return once Start has ended. The feeder is
    // only asked to stop here; the jthread's destructor joins it.
    server_->Stop();
    task_.get();
    feeder_.request_stop();
  }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<merger::Merger> merger_ = merger::NewMerger();
  std::jthread feeder_;
  std::unique_ptr<server::Server> server_;
  std::future<common::Error> task_;
  uint16_t port_ = 0;
};

std::string Env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset.
  return v && *v ? v : def;
}

void RunWrk(benchmark::State& state, const Fixture& fx, const std::string& path) {
  const std::string wrk = Env("CORVANE_WRK", "wrk");
  const std::string seconds = Env("HTTP_BENCH_SECONDS", "10");
  const std::string threads = Env("HTTP_BENCH_WRK_THREADS", "4");
  // The shell's 2>&1 brings error text into the output, so that it shows up in the skip message.
  const std::string cmd = wrk + " -t" + threads + " -c50 -d" + seconds +
                          "s --timeout 10s http://127.0.0.1:" + std::to_string(fx.port()) + path + " 2>&1";
  for (auto _ : state) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("cannot run wrk");
      return;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    std::smatch m;
    // Catches both a failed command, such as wrk not being installed, and output without the
    // expected line.
    if (status != 0 || !std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
      state.SkipWithError(("wrk failed (install it with bench/http_bench.sh): " + out).c_str());
      return;
    }
    state.counters["req_per_s"] = std::atof(m[1].str().c_str());
    // The counter appears only if wrk printed this line.
    if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) {
      state.counters["non_2xx"] = std::atof(m[1].str().c_str());
    }
    // Brings the figure to MiB: 512KB becomes 0.5 and 1.5GB becomes 1536, while MB stays as it is.
    if (std::regex_search(out, m, std::regex(R"(Transfer/sec:\s+([0-9.]+)(\w+))"))) {
      double v = std::atof(m[1].str().c_str());
      const std::string unit = m[2].str();
      if (unit == "KB") v /= 1024;
      if (unit == "GB") v *= 1024;
      state.counters["transfer_MiB_per_s"] = v;
    }
  }
  // Memory of this process: server, merger and feeder, but not wrk, which is a child. The peak
  // covers the process's whole life, so later paths also show what earlier ones needed.
  auto [rss, hwm] = bench::MemoryMiB();
  state.counters["rss_MiB"] = rss;
  state.counters["peak_rss_MiB"] = hwm;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // One fixture serves all four paths. The registered lambdas hold a reference to it, so it must
  // live until the benchmarks have run.
  corvane::Fixture fx;
  if (fx.port() == 0) {
    std::fprintf(stderr, "http_bench: the server did not start\n");
    return 1;
  }
  for (const char* path : {"/api/stats", "/api/aircraft", "/api/aircraft/400007", "/api/coverage/bench"}) {
    // One iteration is enough, as wrk itself runs for the configured number of seconds.
    benchmark::RegisterBenchmark((std::string("wrk50") + path).c_str(),
                                 [&fx, path](benchmark::State& st) { corvane::RunWrk(st, fx, path); })
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
