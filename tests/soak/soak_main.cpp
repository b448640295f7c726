// soak_driver: runs corvane against feedsim (four receivers, 300 aircraft,
// corrupted and cut frames, dropped connections), a receiver that never
// speaks and one that floods one aircraft, with WebSocket clients of every
// kind, REST clients on every route and a client that tries to hold every
// descriptor, under the usual limit of 1024 descriptors, for a bounded
// time. Fails on a
// crash or an unclean shutdown, threads or resident memory that keep growing,
// a push missed by a healthy WebSocket client, a wrong REST answer, and a
// positioned aircraft that feedsim did not simulate.
//
//   soak_driver BUILD_DIR WORK_DIR SECONDS [SAMPLE_SECONDS]
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/soak/soak.h"

namespace corvane::soak {
namespace {

// Lines go to standard output and the report file; the checker thread and
// the main thread both write.
struct Report {
  // Guards text and failures while the checker thread runs; main reads both without it at the very
  // end, after that thread has been joined.
  std::mutex mu;
  std::ostringstream text;
  std::vector<std::string> failures;
  template <typename... A>
  void Line(const char* fmt, A... a) {
    std::lock_guard lock(mu);
    // snprintf cuts a longer line at 4095 characters, in the output and the report alike.
    char buf[4096];
    std::snprintf(buf, sizeof buf, fmt, a...);
    text << buf << "\n";
    std::printf("%s\n", buf);
    std::fflush(stdout);
  }
  void Fail(const std::string& what) {
    {
      // The lock ends with this block because Line takes the same mutex, which is not recursive;
      // calling Line while holding it would deadlock.
      std::lock_guard lock(mu);
      failures.push_back(what);
    }
    // The text goes in as an argument, so a percent sign inside a server's error message is not
    // read as a format.
    Line("FAIL: %s", what.c_str());
  }
};

// Growth of a figure sampled once a minute after the warm-up: the newest
// sample above the highest of the first half by more than the slack, with a
// rising trend.
bool Grows(const std::vector<double>& v, double rel, double abs, std::string* why) {
  // Too few samples count as no growth, so a short run does not fail here; the reason still
  // reaches the report through why.
  if (v.size() < 4) {
    *why = "too few samples after the warm-up to judge";
    return false;
  }
  // Rounds down: of five samples the first two make up the early half.
  const size_t half = v.size() / 2;
  const double early = *std::max_element(v.begin(), v.begin() + static_cast<long>(half));
  // Least-squares line through the samples with their index as x. At least four distinct indices
  // keep sxx above zero; four samples give mx = 1.5 and sxx = 5.
  double mx = 0, my = 0, sxy = 0, sxx = 0;
  for (size_t i = 0; i < v.size(); ++i) mx += static_cast<double>(i), my += v[i];
  mx /= static_cast<double>(v.size());
  my /= static_cast<double>(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    sxy += (static_cast<double>(i) - mx) * (v[i] - my);
    sxx += (static_cast<double>(i) - mx) * (static_cast<double>(i) - mx);
  }
  const double slope = sxy / sxx;
  char buf[160];
  std::snprintf(buf, sizeof buf, "first-half peak %.0f, last %.0f, trend %+.1f per sample", early, v.back(), slope);
  *why = buf;
  // With rel 0.10 and abs 8, an early peak of 40 threads allows up to 52 at the end. The slope
  // test keeps a last sample that jumps up after a falling series from counting as growth.
  return v.back() > early * (1 + rel) + abs && slope > 0;
}

// Polls with the same full aircraft request as the truth check, so success means that the API
// answers, not merely that the port is open. The time limit is tested between attempts, so a slow
// last attempt can run past it.
bool WaitHttp(int port, double seconds) {
  const auto t0 = SteadyClock::now();
  while (SecondsSince(t0) < seconds) {
    std::vector<Positioned> p;
    size_t bytes;
    std::string err;
    if (FetchPositioned(port, &p, &bytes, &err)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// Needs a stopped fleet, since the sessions' threads write the stats without a lock. The expected
// pushes are the union of what the healthy and junk-sending clients saw, and each of those clients
// is then held against that union. The seconds argument is the time really run, which is shorter
// than planned after an early end.
void CheckWebSocket(const WsFleet& fleet, double seconds, Report& r) {
  // Updates seen by any client that reads everything, away from the ends.
  std::set<int64_t> all;
  for (const auto& st : fleet.stats()) {
    if (st->role != WsRole::kHealthy && st->role != WsRole::kJunk) continue;
    for (const WsUpdate& u : st->updates) {
      // Leaves out the first 15 s, when clients may still be connecting, and the last 5 s, when a
      // push may have reached only some of them.
      if (u.arrival > 15 && u.arrival < seconds - 5) all.insert(u.timestamp);
    }
  }
  if (all.size() > 2) {
    // The pushes at the edges of the window may have reached one client just inside it and not yet
    // another, so the lowest and highest timestamps go too.
    all.erase(all.begin());
    all.erase(std::prev(all.end()));
  }
  int skipped = 0;
  for (auto it = all.begin(); it != all.end() && std::next(it) != all.end(); ++it) {
    // Timestamps 100, 101 and 104 add 0 and 2, so two seconds went without a push.
    skipped += static_cast<int>(*std::next(it) - *it - 1);
  }
  r.Line("WebSocket: %zu distinct pushes in the checked window, %d seconds without a push", all.size(), skipped);
  uint64_t delivered = 0;
  for (const auto& st : fleet.stats()) delivered += st->bytes;
  r.Line("WebSocket: %.1f GB delivered to all clients, %.2f GB/s", static_cast<double>(delivered) / 1e9,
         static_cast<double>(delivered) / 1e9 / seconds);

  std::map<WsRole, std::vector<const WsStats*>> by_role;
  // Plain pointers into the fleet's own stats; the fleet has to outlive this map.
  for (const auto& st : fleet.stats()) by_role[st->role].push_back(st.get());
  for (const auto& [role, list] : by_role) {
    uint64_t bytes = 0, updates = 0;
    int connects = 0, closed = 0, initial = 0, malformed = 0, failures = 0, missed_total = 0;
    double worst_gap = 0;
    size_t biggest = 0;
    for (const WsStats* st : list) {
      bytes += st->bytes;
      updates += st->updates.size();
      connects += st->connects;
      closed += st->closed_by_server;
      initial += st->initial_messages;
      malformed += st->malformed;
      failures += st->handshake_failures;
      std::set<int64_t> mine;
      double last = -1;
      for (const WsUpdate& u : st->updates) {
        // Takes every update of the client, not only those in the window, so a push that arrived
        // just outside it still counts as received.
        mine.insert(u.timestamp);
        biggest = std::max(biggest, u.size);
        // A negative last means that no update came before this one. The earlier update may lie
        // before the window; only the later one has to be inside.
        if (u.arrival > 15 && u.arrival < seconds - 5 && last >= 0) worst_gap = std::max(worst_gap, u.arrival - last);
        last = u.arrival;
      }
      // The other roles stall, leave or break the protocol on purpose, so they are totalled for
      // the table but not judged.
      if (role != WsRole::kHealthy && role != WsRole::kJunk) continue;
      int missed = 0;
      for (int64_t ts : all) missed += mine.count(ts) ? 0 : 1;
      missed_total += missed;
      if (missed > 0)
        r.Fail("healthy " + std::string(RoleName(role)) + " client " + std::to_string(st->id) + " missed " +
               std::to_string(missed) + " pushes");
      // Sessions count every read error they did not cause themselves, so for these two roles even
      // one is a failure.
      if (st->closed_by_server > 0) {
        r.Fail(std::string(RoleName(role)) + " client " + std::to_string(st->id) + " was disconnected " +
               std::to_string(st->closed_by_server) + " times (" + st->last_error + ")");
      }
      // Each completed handshake must bring one initial_data message, reconnects included.
      if (st->initial_messages < st->connects) {
        r.Fail(std::string(RoleName(role)) + " client " + std::to_string(st->id) + " got no initial_data");
      }
    }
    r.Line(
        "  %-17s %3zu clients  %6d connects  %5d handshake failures  %5d closed by server  %6d initial  "
        "%8llu updates  %4d malformed  %8.1f MB  largest push %.1f MB  worst gap %.2f s  missed %d",
        RoleName(role), list.size(), connects, failures, closed, initial, static_cast<unsigned long long>(updates),
        malformed, static_cast<double>(bytes) / 1e6, static_cast<double>(biggest) / 1e6, worst_gap, missed_total);
    if ((role == WsRole::kHealthy || role == WsRole::kJunk) && worst_gap > 3) {
      r.Fail(std::string("a ") + RoleName(role) + " client waited " + std::to_string(worst_gap) +
             " s between two pushes");
    }
  }
  // With an empty union the loop above finds nothing missed, so a run without pushes has to be
  // caught here.
  if (all.empty()) r.Fail("no WebSocket push reached any healthy client");
}

}  // namespace
}  // namespace corvane::soak

int main(int argc, char** argv) {
  using namespace corvane::soak;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s BUILD_DIR WORK_DIR SECONDS [SAMPLE_SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string build = argv[1], work = argv[2];
  const double seconds = std::atof(argv[3]);
  const double sample_every = argc > 4 ? std::atof(argv[4]) : 60;
  std::filesystem::create_directories(work);
  ::signal(SIGPIPE, SIG_IGN);
  Report r;

  const int feeds[4] = {FreePort(), FreePort(), FreePort(), FreePort()};
  const int port = FreePort();
  const char* pos[4][2] = {{"51.60", "-0.50"}, {"51.30", "-0.40"}, {"51.50", "-0.20"}, {"51.40", "-0.70"}};
  std::string listen, receivers, sources;
  for (int i = 0; i < 4; ++i) {
    const std::string p = std::to_string(feeds[i]);
    listen += (i ? "," : "") + std::string("127.0.0.1:") + p;
    receivers += (i ? ";" : "") + std::string(pos[i][0]) + "," + pos[i][1];
    sources += (i ? "," : "") + std::string("r") + std::to_string(i + 1) + ":Receiver " + std::to_string(i + 1) +
               ":127.0.0.1:" + p + ":" + pos[i][0] + ":" + pos[i][1];
  }
  // The quiet and hostile peers.
  const int silent_port = FreePort(), flood_port = FreePort();
  const char* rate_env = std::getenv("SOAK_FLOOD_RATE");  // frames a second, 200,000 by default
  // Text that is not a number reads as 0 and is raised to 100.
  const int flood_rate = rate_env ? std::max(100, std::atoi(rate_env)) : 200000;
  // Both peers are declared before the corvane child, so they are destroyed after it.
  SilentReceiver silent(silent_port);
  FloodingReceiver flood(flood_port, flood_rate);
  // Our own 100 WebSocket and REST clients share 127.0.0.1; the starving
  // client comes from 127.0.0.2 and meets the cap there.
  const std::string config_path = work + "/corvane.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // corvane is started with it.
  std::ofstream(config_path) << R"({"server": {"max_connections_per_client": 200}, "sources": [
    {"id": "quiet", "name": "Silent receiver", "host": "127.0.0.1", "port": )"
                             << silent_port << R"(, "silence_timeout": 5, "enabled": true},
    {"id": "flood", "name": "Flooding receiver", "host": "127.0.0.1", "port": )"
                             << flood_port << R"(, "latitude": 51.45, "longitude": -0.45, "enabled": true}]})";

  const std::string truth_path = work + "/truth.jsonl";
  // Lines left by an earlier run could make an aircraft pass as simulated in this one.
  std::filesystem::remove(truth_path);
  r.Line("Soak: %.0f s, samples every %.0f s, corvane on 127.0.0.1:%d, feedsim on %s", seconds, sample_every, port,
         listen.c_str());

  Child feedsim(build + "/cmd/feedsim/feedsim",
                {"-aircraft", "300", "-listen", listen, "-receivers", receivers, "-corrupt", "0.01", "-cut", "0.005",
                 "-drop-after", "47", "-seed", "20240601", "-truth", truth_path},
                work + "/feedsim");
  // Gives feedsim time to open its ports before corvane connects to them.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // prlimit sets the soft and hard descriptor limits and then replaces itself with corvane, so the
  // process sampled and signalled below is corvane and not a wrapper.
  Child corvane("/usr/bin/prlimit",
                {"--nofile=1024:1024", build + "/cmd/corvane/corvane", "-config", config_path, "-server",
                 ":" + std::to_string(port), "-sources", sources},
                work + "/corvane");
  if (!WaitHttp(port, 20)) {
    r.Fail("corvane did not answer HTTP within 20 s");
    // This exit comes before report.txt is written, so corvane's own error output is shown here.
    std::fprintf(stderr, "%s\n", corvane.Stderr().c_str());
    return 1;
  }
  // Time zero for samples, truth checks and WebSocket arrivals alike; start-up is not counted.
  const auto t0 = SteadyClock::now();
  const int ws_status = ProbeWebSocket(port);
  // 101 is HTTP's Switching Protocols. With any other answer the WebSocket clients are not started
  // and their checks are skipped, while the rest of the run goes on.
  const bool ws_on = ws_status == 101;
  r.Line("WebSocket /ws answered %d: %s", ws_status, ws_on ? "WebSocket clients on" : "WebSocket clients off");

  // SOAK_WS_MIX=healthy,junk,stallers,reconnectors,breakers changes the mix of 30,10,30,15,15.
  WsFleet::Mix mix;
  if (const char* m = std::getenv("SOAK_WS_MIX")) {
    // A shorter list changes only the leading counts: "20,5" sets healthy and junk and leaves the
    // other three at their defaults.
    std::sscanf(m, "%d,%d,%d,%d,%d", &mix.healthy, &mix.junk, &mix.stallers, &mix.reconnectors, &mix.garbage);
  }
  r.Line("WebSocket mix: %d healthy, %d junk senders, %d stallers, %d reconnectors, %d protocol breakers", mix.healthy,
         mix.junk, mix.stallers, mix.reconnectors, mix.garbage);
  WsFleet ws(port, mix, t0);
  const char* ws_threads = std::getenv("SOAK_WS_THREADS");  // the clients' thread pool, 8 by default
  // At least one thread, as without any no session would ever run.
  if (ws_on) ws.Start(ws_threads ? std::max(1, std::atoi(ws_threads)) : 8);
  RestFleet rest(port, 4);
  rest.Start();
  StarvingClient starving(port, 1500);

  // The truth check on a thread of its own: a 50 MB body may take a while
  // under load, and the samples must still come once a minute.
  Truth truth(truth_path);
  // Written by the checker thread alone and read by main only after the join, so these and
  // errors_km need no lock.
  uint64_t truth_checks = 0, positioned_seen = 0, unknown = 0;
  std::vector<double> errors_km;
  std::atomic<bool> done{false};
  std::thread checker([&] {
    // Checks fall due at 20 s, 50 s, 80 s and so on. The short sleep lets the thread notice done
    // quickly, and a check that takes longer than 30 s is followed by the next one at once.
    for (double next = 20; !done; std::this_thread::sleep_for(std::chrono::milliseconds(250))) {
      const double t = SecondsSince(t0);
      if (t < next) continue;
      next += 30;
      // Read before the fetch, so any movement of an aircraft in between adds to its measured
      // distance.
      truth.Refresh();
      std::vector<Positioned> list;
      size_t bytes = 0;
      std::string err;
      if (!FetchPositioned(port, &list, &bytes, &err)) {
        // A request that fails once the run is ending is not held against corvane. After a failure
        // the next try waits for the next due time.
        if (!done) r.Fail("GET /api/aircraft for the truth check failed: " + err);
        continue;
      }
      ++truth_checks;
      positioned_seen += list.size();
      std::vector<uint32_t> known;
      for (const Positioned& p : list) known.push_back(p.icao);
      // Hands the REST clients the addresses corvane has just reported.
      rest.SetKnown(std::move(known));
      for (const Positioned& p : list) {
        const double d = truth.DistanceKm(p.icao, p.lat, p.lon);
        // A negative distance means that the address never appeared in the truth file.
        if (d >= 0) {
          errors_km.push_back(d);
          continue;
        }
        ++unknown;
        char buf[128];
        std::snprintf(buf, sizeof buf, "positioned aircraft %06X at %.4f, %.4f was never simulated", p.icao, p.lat,
                      p.lon);
        // One such aircraft already fails the run; the cap keeps a systematic error from flooding
        // the report, while unknown goes on counting.
        if (unknown <= 20) r.Fail(buf);
      }
      r.Line("  t=%5.0f s  truth check: %zu positioned aircraft in %.1f MB (%.1f s), feedsim simulates %zu", t,
             list.size(), static_cast<double>(bytes) / 1e6, SecondsSince(t0) - t, truth.aircraft());
    }
  });

  std::vector<ProcSample> samples;
  double next_sample = 0;
  int status = 0;
  bool crashed = false;
  while (SecondsSince(t0) < seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const double t = SecondsSince(t0);
    if (!corvane.Running(&status)) {
      // Keeps the shutdown test below from signalling a process that is already gone.
      crashed = true;
      r.Fail("corvane ended during the run with status " + std::to_string(status));
      break;
    }
    if (!feedsim.Running(&status)) {
      r.Fail("feedsim ended during the run with status " + std::to_string(status));
      // Ends the run early, but corvane is still alive and goes through the shutdown test.
      break;
    }
    if (t >= next_sample) {
      ProcSample s;
      if (SampleProc(corvane.pid(), t, &s)) {
        samples.push_back(s);
        r.Line("  t=%5.0f s  threads %4ld  rss %7.1f MB", t, s.threads, static_cast<double>(s.rss_kb) / 1024);
      }
      // Steps from the due time rather than from the present, so polling delays do not add up over
      // a long run.
      next_sample += sample_every;
    }
  }
  const double ran = SecondsSince(t0);

  done = true;
  // The checker calls rest.SetKnown, so it is joined before the REST clients stop. All of these
  // clients stop before SIGTERM, or the shutdown would be counted as the server dropping healthy
  // clients.
  checker.join();
  ws.Stop();
  rest.Stop();
  if (!crashed) {
    corvane.Signal(SIGTERM);
    bool timed_out = false;
    const int code = corvane.Wait(15, &timed_out);
    // Exit code 0 alone is not enough: the closing message must have been printed too, within the
    // 15 s.
    const bool clean = corvane.Stdout().find("Shutdown complete") != std::string::npos;
    r.Line("Shutdown on SIGTERM: exit %d%s%s", code, timed_out ? " (killed after 15 s)" : "",
           clean ? ", \"Shutdown complete\"" : "");
    if (code != 0 || timed_out || !clean) r.Fail("corvane did not shut down cleanly");
  }
  feedsim.Signal(SIGTERM);
  // How feedsim ends is not judged.
  feedsim.Wait(5, nullptr);

  // Threads and memory after the warm-up (histories fill in the first minutes).
  const double warmup = std::min(180.0, seconds * 0.3);
  std::vector<double> threads, rss;
  for (const ProcSample& s : samples) {
    if (s.t < warmup) continue;
    threads.push_back(static_cast<double>(s.threads));
    rss.push_back(static_cast<double>(s.rss_kb) / 1024);
  }
  std::string why;
  // Grows fills why whatever it returns, so the line below has figures for a passing run as well.
  if (Grows(threads, 0.10, 8, &why)) r.Fail("thread count keeps growing: " + why);
  r.Line("Threads after %.0f s warm-up: %s", warmup, why.c_str());
  // An early peak of 200 MB allows up to 282 MB at the end.
  if (Grows(rss, 0.25, 32, &why)) r.Fail("resident memory keeps growing: " + why + " MB");
  r.Line("Resident memory after %.0f s warm-up (MB): %s", warmup, why.c_str());

  if (ws_on) CheckWebSocket(ws, ran, r);

  // The quiet receiver: closed after 5 s of silence, connected again 1 s
  // later, over and over.
  r.Line("Silent receiver: %d connections in %.0f s", silent.accepted(), ran);
  // One round takes about 6 s, so 20 s leave room for several, and a second connection proves that
  // the first was given up.
  if (ran >= 20 && silent.accepted() < 2) r.Fail("the silent receiver was never given up and connected again");
  r.Line("Flooding receiver: %llu frames of one aircraft sent (%d a second)",
         static_cast<unsigned long long>(flood.sent()), flood_rate);
  r.Line(
      "Starving client: %llu connections opened, %llu closed at once, %llu cut later, %d open at most, the "
      "longest lived %.1f s",
      static_cast<unsigned long long>(starving.opened()), static_cast<unsigned long long>(starving.refused()),
      static_cast<unsigned long long>(starving.cut()), starving.peak(), starving.longest());
  if (starving.refused() == 0) r.Fail("the starving client was never refused a connection past the cap");
  // Shorter runs may end before a deadline is reached, so they are not judged.
  if (ran >= 30 && starving.cut() == 0) r.Fail("no trickling request of the starving client was cut at its deadline");
  size_t accept_errors = 0;
  const std::string err_text = corvane.Stderr();
  // Moving on by one character after a match keeps find from returning the same one again. The
  // count is only reported.
  for (size_t at = 0; (at = err_text.find("Accept error", at)) != std::string::npos; ++at) ++accept_errors;
  r.Line("Accept pauses logged: %zu", accept_errors);

  const RestTotals rt = rest.Totals();
  r.Line("REST: %llu requests, %llu wrong answers, %.1f MB of bodies", static_cast<unsigned long long>(rt.requests),
         static_cast<unsigned long long>(rt.failures), static_cast<double>(rt.bytes) / 1e6);
  std::string cases;
  for (const auto& [name, n] : rt.by_case) cases += " " + name + "=" + std::to_string(n);
  r.Line("  per case:%s", cases.c_str());
  // Each recorded error becomes a failure of the whole run.
  for (const std::string& e : rt.errors) r.Fail("REST " + e);

  std::sort(errors_km.begin(), errors_km.end());
  const double median = errors_km.empty() ? 0 : errors_km[errors_km.size() / 2];
  // The indices rely on the sort above and stay in range for any non-empty list: with 200
  // distances the median is entry 100, the 99th percentile entry 198 and the worst entry 199.
  // Distances are reported, not judged.
  const double p99 = errors_km.empty() ? 0 : errors_km[errors_km.size() * 99 / 100];
  const double worst = errors_km.empty() ? 0 : errors_km.back();
  r.Line(
      "Truth: %llu checks, %llu positioned aircraft seen, %llu never simulated; distance to the true position "
      "median %.2f km, 99th percentile %.2f km, worst %.2f km",
      static_cast<unsigned long long>(truth_checks), static_cast<unsigned long long>(positioned_seen),
      static_cast<unsigned long long>(unknown), median, p99, worst);
  // The first check is due at 20 s, so a run that ends sooner fails here.
  if (truth_checks == 0) r.Fail("no truth check ran");

  r.Line("%s: %zu failures in %.0f s", r.failures.empty() ? "SOAK PASSED" : "SOAK FAILED", r.failures.size(), ran);
  // Written after the verdict line, so the report contains it.
  std::ofstream(work + "/report.txt") << r.text.str();
  return r.failures.empty() ? 0 : 1;
}
