// The soak driver: corvane against feedsim for a long run, with WebSocket
// and REST clients of every kind, reporting and failing on crashes, growing
// threads or memory, missed pushes and invented aircraft.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace corvane::soak {

using SteadyClock = std::chrono::steady_clock;

double SecondsSince(SteadyClock::time_point t0);

// ---- child processes and /proc (child.cpp) --------------------------------

// A child process with standard output and error in files under the work
// directory; killed when destroyed.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& log_prefix);
  ~Child();
  pid_t pid() const { return pid_; }
  // False once it has ended; `status` then holds its exit status or 128+signal.
  bool Running(int* status);
  void Signal(int sig);
  // Waits up to `seconds` for the end; kills it after that.
  int Wait(double seconds, bool* timed_out);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string out_, err_;
};

struct ProcSample {
  double t = 0;  // seconds since the start of the run
  long threads = 0;
  long rss_kb = 0;
};
bool SampleProc(pid_t pid, double t, ProcSample* out);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// ---- WebSocket clients (ws_clients.cpp) ------------------------------------

enum class WsRole {
  kHealthy,      // reads everything
  kJunk,         // reads everything and sends text, binary and pings
  kStaller,      // stops reading after the handshake
  kReconnector,  // drops the connection now and then (clean or abrupt) and comes back
  kGarbage,      // sends bytes that break the protocol, expects to be closed, comes back
};
const char* RoleName(WsRole role);

struct WsUpdate {
  int64_t timestamp = 0;
  size_t size = 0;
  double arrival = 0;  // seconds since the start of the run
};

struct WsStats {
  WsRole role = WsRole::kHealthy;
  int id = 0;
  int connects = 0;
  int handshake_failures = 0;
  int closed_by_server = 0;  // the connection ended without our asking
  int initial_messages = 0;
  int initial_first = 0;  // connections whose first message was initial_data
  int malformed = 0;      // messages without a type and timestamp
  uint64_t bytes = 0;
  std::vector<WsUpdate> updates;  // "aircraft_update" messages, in arrival order
  std::string last_error;
};

// The status of a WebSocket handshake on /ws (101 when the push is there),
// or 0 when nothing answered.
int ProbeWebSocket(int port);

class WsFleet {
 public:
  // Every push carries every aircraft with its histories: about 49 MB at
  // 300 aircraft, so each client that reads everything takes ~49 MB/s. The
  // 40 full-rate readers of the default mix need ~2 GB/s on loopback; the
  // other 60 clients are there to misbehave.
  struct Mix {
    int healthy = 30, junk = 10, stallers = 30, reconnectors = 15, garbage = 15;
  };
  WsFleet(int port, Mix mix, SteadyClock::time_point t0);
  ~WsFleet();
  void Start(int threads);
  // Closes every connection and joins the threads; the stats are final then.
  void Stop();
  const std::vector<std::unique_ptr<WsStats>>& stats() const { return stats_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::unique_ptr<WsStats>> stats_;
};

// ---- REST clients (rest_clients.cpp) -----------------------------------------

struct RestTotals {
  std::map<std::string, uint64_t> by_case;  // request case name -> answers checked
  std::vector<std::string> errors;          // unexpected answers (first 50)
  uint64_t requests = 0;
  uint64_t failures = 0;
  uint64_t bytes = 0;
};

// A positioned aircraft as /api/aircraft lists it.
struct Positioned {
  uint32_t icao = 0;
  double lat = 0, lon = 0;
};
// GET /api/aircraft, scanned for ICAO and position without building a tree.
bool FetchPositioned(int port, std::vector<Positioned>* out, size_t* bytes, std::string* err);

class RestFleet {
 public:
  RestFleet(int port, int small_threads);
  ~RestFleet();
  void Start();
  void Stop();
  RestTotals Totals() const;
  // Addresses that /api/aircraft listed lately, for /api/aircraft/{icao}.
  void SetKnown(std::vector<uint32_t> icaos);

 private:
  void SmallLoop(int index);
  void LargeLoop();
  void Record(const std::string& name, bool ok, const std::string& what, size_t bytes);

  const int port_;
  const int small_threads_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  RestTotals totals_;
  std::vector<uint32_t> known_;
};

// ---- quiet and hostile peers (faults.cpp) ----------------------------------------

// A receiver on 127.0.0.1:port that accepts and never sends a byte.
class SilentReceiver {
 public:
  explicit SilentReceiver(int port);
  ~SilentReceiver();
  int accepted() const { return accepted_.load(); }

 private:
  const int port_;
  const int listen_fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A receiver on 127.0.0.1:port that floods one aircraft (4840D6) with valid
// identification frames at `frames_per_second`.
class FloodingReceiver {
 public:
  FloodingReceiver(int port, int frames_per_second);
  ~FloodingReceiver();
  uint64_t sent() const { return sent_.load(); }

 private:
  const int port_;
  const int listen_fd_;
  const int rate_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// A web client from 127.0.0.2 that keeps `connections` open, each sending
// a request that never ends one byte every 5 s, and opens a new one for
// each the server closes.
class StarvingClient {
 public:
  StarvingClient(int port, int connections);
  ~StarvingClient();
  uint64_t opened() const { return opened_.load(); }
  uint64_t refused() const { return refused_.load(); }  // closed within a second
  uint64_t cut() const { return cut_.load(); }          // closed later
  int peak() const { return peak_.load(); }             // open at once, at most
  double longest() const;                               // seconds, of a closed one

 private:
  void Run();
  const int port_;
  const int want_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> opened_{0}, refused_{0}, cut_{0};
  std::atomic<int> peak_{0};
  mutable std::mutex mu_;
  double longest_ = 0;
  std::thread thread_;
};

// ---- feedsim's truth file (truth.cpp) -------------------------------------------

// What feedsim simulated: the addresses and their latest true positions,
// read from its JSON-lines truth file as it grows.
class Truth {
 public:
  explicit Truth(std::string path) : path_(std::move(path)) {}
  void Refresh();
  bool Known(uint32_t icao) const { return latest_.count(icao) != 0; }
  // Great-circle distance in km from the latest true position, or -1.
  double DistanceKm(uint32_t icao, double lat, double lon) const;
  size_t aircraft() const { return latest_.size(); }

 private:
  struct Point {
    double lat = 0, lon = 0;
  };
  std::string path_;
  uint64_t offset_ = 0;
  std::string partial_;
  std::unordered_map<uint32_t, Point> latest_;
};

}  // namespace corvane::soak
