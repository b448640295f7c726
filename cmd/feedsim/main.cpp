// feedsim: a simulated sky, or a replayed recording, served as Beast feeds on
// one TCP port per receiver, or sent out to an aggregator as feeders do.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "internal/common/flags.h"
#include "internal/common/log.h"
#include "internal/sim/feed_connector.h"
#include "internal/sim/feed_server.h"
#include "internal/sim/feeds.h"
#include "internal/sim/options.h"
#include "internal/sim/replay.h"
#include "internal/sim/sky.h"
#include "internal/sim/truth.h"

namespace {

namespace asio = boost::asio;
namespace log = corvane::common::log;
using namespace corvane::sim;

// Numbers that may have a fraction, positions and address lists stay text here. main parses them
// after the flags, so that a bad value ends in Fail with the usage.
struct Options {
  int64_t aircraft = 100;
  std::string origin, listen, connect, receivers, replay, speed, corrupt, cut, drop_after, truth, record;
  int64_t duration = 600;
  int64_t radius = 0, range = 0, seed = 0;
  bool loop = false;
};

// Meant for bad options: it prints the reason and the usage, then exits with status 2. Failures
// while loading, binding or writing go to log::Fatalf instead, without the usage.
[[noreturn]] void Fail(corvane::common::FlagSet& flags, const std::string& why) {
  std::cerr << why << "\n";
  flags.PrintUsage(std::cerr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  corvane::common::FlagSet flags(argc > 0 ? argv[0] : "feedsim");
  flags.Int("aircraft", &o.aircraft, 100, "Number of simulated aircraft");
  flags.String("origin", &o.origin, "51.47,-0.46", "Centre of the simulated sky (lat,lon)");
  flags.Int("radius", &o.radius, 150, "Radius of the simulated sky in km");
  flags.String("listen", &o.listen, "127.0.0.1:30005", "Comma-separated host:port list, one receiver per address");
  flags.String("connect", &o.connect, "",
               "Comma-separated host:port list: dial out to each and send one receiver's feed there, as a feeder "
               "does (instead of -listen)");
  flags.String("receivers", &o.receivers, "",
               "Receiver positions as lat,lon pairs separated by semicolons, one per -listen or -connect address "
               "(default: spread 30 km around the origin)");
  flags.Int("range", &o.range, 250, "Reception range of each receiver in km");
  flags.Int("seed", &o.seed, 0, "Seed of the simulated sky (0: pick one and log it)");
  flags.String("replay", &o.replay, "", "Serve this Beast recording instead of the simulation");
  flags.String("speed", &o.speed, "1", "Replay speed factor (0: as fast as each client reads)");
  flags.Bool("loop", &o.loop, false, "Start the replay over at its end");
  flags.String("corrupt", &o.corrupt, "0", "Fraction of frames with one bit flipped");
  flags.String("cut", &o.cut, "0", "Fraction of frames cut short");
  flags.String("drop-after", &o.drop_after, "0", "Close each connection after this many seconds (0: never)");
  flags.String("truth", &o.truth, "", "Write every aircraft's true position once a second to this file (JSON lines)");
  flags.String("record", &o.record, "", "Write the first receiver's frames to this Beast file instead of serving them");
  flags.Int("duration", &o.duration, 600, "Seconds of sky to write with -record");
  flags.ParseOrExit(argc, argv);

  // Unwraps a parse result, or ends the program through Fail, so the lines below can use the
  // values directly.
  auto check = [&](auto result) {
    if (!result) Fail(flags, result.error().message());
    return *result;
  };
  const LatLon origin = check(ParseLatLon(o.origin));
  const bool dialling = !o.connect.empty();
  // -listen has a default and is never empty by itself, so only WasSet tells whether the user gave
  // it.
  if (dialling && flags.WasSet("listen")) Fail(flags, "-connect and -listen exclude each other");
  // Each address is one receiver, whichever way its feed goes.
  const std::vector<std::string> listen = check(ParseListen(dialling ? o.connect : o.listen));
  std::vector<LatLon> sites = check(ParseReceivers(o.receivers));
  const double speed = check(ParseNumber("speed", o.speed, 0, 1e6));
  FaultConfig faults;
  faults.corrupt = check(ParseNumber("corrupt", o.corrupt, 0, 1));
  faults.cut = check(ParseNumber("cut", o.cut, 0, 1));
  faults.drop_after_s = check(ParseNumber("drop-after", o.drop_after, 0, 1e9));
  // The upper bound also keeps the later narrowing of this 64-bit count to int exact.
  if (o.aircraft < 0 || o.aircraft > 100000) Fail(flags, "-aircraft must be from 0 to 100000");
  if (o.radius <= 0 || o.range <= 0) Fail(flags, "-radius and -range must be positive");
  if (sites.empty()) sites = DefaultReceivers(origin, listen.size());
  // From here on sites[i] belongs to listen[i]; the loop below indexes both with one counter.
  if (sites.size() != listen.size()) {
    Fail(flags, fmt::format("-receivers gives {} positions for {} {} addresses", sites.size(), listen.size(),
                            dialling ? "-connect" : "-listen"));
  }
  uint64_t seed = static_cast<uint64_t>(o.seed);
  // Setting the low bit keeps the picked seed from being 0, the value that asks for a pick: 6
  // becomes 7, and 0 becomes 1.
  if (seed == 0) seed = std::random_device{}() | 1;

  // Recording finishes before any socket is opened. Only the first site is used, though the
  // address and receiver lists have been checked as usual.
  if (!o.record.empty()) {
    if (!o.replay.empty()) Fail(flags, "-record and -replay exclude each other");
    if (o.duration <= 0) Fail(flags, "-duration must be positive");
    TrafficConfig tc{.aircraft = static_cast<int>(o.aircraft),
                     .origin = origin,
                     .radius_km = static_cast<double>(o.radius),
                     .seed = seed};
    Sky sky(tc, {{.pos = sites[0], .range_km = static_cast<double>(o.range)}});
    auto n = RecordSky(sky, o.duration, faults, seed, o.record);
    if (!n) log::Fatalf("feedsim: {}", n.error().message());
    log::Printf("feedsim: wrote {} frames ({} s of sky, {} aircraft, seed {}) to {}", *n, o.duration, o.aircraft, seed,
                o.record);
    return 0;
  }

  // Signals are taken by the io_context's signal set, not by default handlers.
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Keeps io.run() from returning when no operation is pending; shutdown releases it.
  auto guard = asio::make_work_guard(io);

  std::shared_ptr<const Recording> recording;
  if (!o.replay.empty()) {
    auto rec = LoadRecording(o.replay);
    if (!rec) log::Fatalf("feedsim: {}", rec.error().message());
    // Shared and const, so every source made for a client can read the one copy of the frames and
    // keep it alive.
    recording = std::make_shared<const Recording>(std::move(*rec));
    log::Printf("replay: {} frames over {:.1f}s from {}", recording->frames.size(),
                recording->offsets.empty() ? 0.0 : recording->offsets.back(), o.replay);
  }

  // Speed 0 works by letting each client of a FeedServer pull its own source. Connectors are given
  // no such source, and no producer thread runs at that speed. Without a recording the speed is
  // not used, so it is not checked.
  if (dialling && recording && speed == 0) Fail(flags, "-connect needs a replay -speed above 0");
  std::vector<std::unique_ptr<FeedServer>> servers;
  std::vector<std::unique_ptr<FeedConnector>> connectors;
  // Borrowed pointers, in receiver order, for the producer thread. The objects are held by
  // unique_ptr, so they stay in place when the two vectors above grow.
  std::vector<FeedTarget*> server_ptrs;
  for (size_t i = 0; i < listen.size(); ++i) {
    const std::string name = fmt::format("receiver {}", i + 1);
    const std::string where =
        recording ? std::string("(replay)") : fmt::format("at {:.5f},{:.5f}", sites[i].lat, sites[i].lon);
    if (dialling) {
      connectors.push_back(std::make_unique<FeedConnector>(
          io, listen[i], FeedConnectorOptions{.name = name, .drop_after_s = faults.drop_after_s}));
      connectors.back()->Start();
      server_ptrs.push_back(connectors.back().get());
      std::printf("%s: connecting to %s %s\n", name.c_str(), listen[i].c_str(), where.c_str());
      continue;
    }
    FeedServerOptions so;
    so.name = name;
    so.drop_after_s = faults.drop_after_s;
    if (recording && speed == 0) {
      // Makes a fresh source per call, each with its own fault seed. The lambda is mutable because
      // n counts the sources made for this receiver: the third one of receiver 2 gets seed + 977 +
      // 2.
      so.pull = [recording, loop = o.loop, faults, seed, i, n = uint64_t{0}]() mutable {
        return std::make_unique<RecordingSource>(recording, loop, faults, seed + 977 * i + n++);
      };
    }
    servers.push_back(std::make_unique<FeedServer>(io, so));
    auto bound = servers.back()->Listen(listen[i]);
    if (!bound) log::Fatalf("feedsim: {}", bound.error().message());
    server_ptrs.push_back(servers.back().get());
    std::printf("%s: listening on %s %s\n", name.c_str(), bound->c_str(), where.c_str());
  }
  // Standard output is block-buffered when it is a pipe, so without this a waiting script might
  // not see the addresses while io.run() blocks.
  std::fflush(stdout);

  std::unique_ptr<TruthWriter> truth;
  if (!o.truth.empty()) {
    auto t = TruthWriter::Open(o.truth);
    if (!t) log::Fatalf("feedsim: {}", t.error().message());
    truth = std::move(*t);
  }

  std::jthread producer;
  // A plain bool is enough: shutdown is called from the signal handler and from a posted task, and
  // both run on the thread in io.run().
  bool shutting_down = false;
  // The order matters. The producer is stopped and joined before the servers and connectors it
  // feeds are closed, and the guard goes last so that io.run() can return once the remaining work
  // is done. drain is true after a finished replay and false after a signal.
  auto shutdown = [&](bool drain) {
    if (shutting_down) return;
    shutting_down = true;
    // Ends the pending wait, which would otherwise keep io.run() busy after a finished replay.
    signals.cancel();
    producer.request_stop();
    if (producer.joinable()) producer.join();
    for (auto& s : servers) s->Close(drain);
    for (auto& c : connectors) c->Close();
    guard.reset();
  };
  signals.async_wait([&](boost::system::error_code ec, int sig) {
    // The wait was cancelled by shutdown, so there is no signal to act on.
    if (ec) return;
    log::Printf("feedsim: {} received, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
    shutdown(false);
  });

  std::unique_ptr<Sky> sky;
  // Three cases: a simulated sky and a timed replay each get a producer thread, while a replay at
  // speed 0 gets none and serves clients until a signal comes.
  if (!recording) {
    TrafficConfig tc{.aircraft = static_cast<int>(o.aircraft),
                     .origin = origin,
                     .radius_km = static_cast<double>(o.radius),
                     .seed = seed};
    std::vector<ReceiverSite> rs;
    for (const LatLon& p : sites) rs.push_back({.pos = p, .range_km = static_cast<double>(o.range)});
    sky = std::make_unique<Sky>(tc, rs);
    log::Printf("feedsim: {} aircraft within {} km of {:.5f},{:.5f}, {} receivers, seed {}", o.aircraft, o.radius,
                origin.lat, origin.lon, rs.size(), seed);
    // The thread borrows the sky, the targets and the truth writer, so it must end before main's
    // locals do. The writer pointer is null without -truth.
    producer =
        std::jthread([&](std::stop_token stop) { RunLiveFeed(*sky, server_ptrs, faults, seed, truth.get(), stop); });
  } else if (speed > 0) {
    producer = std::jthread([&](std::stop_token stop) {
      if (RunTimedReplay(*recording, speed, o.loop, server_ptrs, faults, seed, stop)) {
        log::Printf("replay: finished");
        // Posted rather than called, because shutdown joins this very thread and would wait for
        // itself.
        asio::post(io, [&] { shutdown(true); });
      }
    });
  }

  io.run();
  // shutdown has normally joined the thread already. The join matters because sky is declared
  // after producer and would be destroyed before it, under a thread still using it.
  if (producer.joinable()) producer.join();
  log::Printf("feedsim: stopped");
  return 0;
}
