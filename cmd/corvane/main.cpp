// corvane: the multi-source ADS-B tracker. Reads its configuration, connects
// to every receiver, serves the merged picture over HTTP and WebSocket, and
// shuts down in order on SIGINT, SIGTERM or SIGHUP.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "assets/static.h"
#include "cmd/corvane/config.h"
#include "internal/client/multi_source_client.h"
#include "cmd/corvane/limits.h"
#include "cmd/corvane/shutdown_watchdog.h"
#include "internal/common/fd_reserve.h"
#include "internal/common/flags.h"
#include "internal/common/host_port.h"
#include "internal/common/log.h"
#include "internal/merger/merger.h"
#include "internal/output/beast_output.h"
#include "internal/output/sbs_output.h"
#include "internal/server/server.h"

namespace corvane::app {
namespace {

// The orderly shutdown is done within this: the web server's graceful part
// gets what the receivers' stops left of it.
constexpr std::chrono::seconds kShutdownBudget{4};
// The promise: the process is gone this long after the signal, whatever a
// step of the shutdown waits on.
constexpr std::chrono::seconds kShutdownLimit{5};

// Progress lines go out whole and at once, also into a pipe or a file.
template <typename... Args>
void Println(fmt::format_string<Args...> format, Args&&... args) {
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The feeder ports' settings from the server section. A setting that does
// not hold is reported, and the safe reading taken: an allow list that does
// not parse lets nobody in, a port out of range is not opened.
client::FeederOptions FeederSettings(const ServerConfig& server) {
  client::FeederOptions o;
  o.host = server.Host;
  const int64_t p = server.BeastInPort;
  o.sharedPort = p >= 0 && p <= 65535 ? static_cast<int>(p) : -1;
  if (server.BeastInAllow) {
    auto allow = client::ParseAddressRanges(*server.BeastInAllow);
    if (allow) {
      o.allow = std::move(*allow);
    } else {
      common::log::Printf("beast_in_allow: {}; no feeder is let in", allow.error().message());
      o.allow.clear();
    }
  }
  if (server.BeastInMaxConnections > 0) o.maxConnections = static_cast<size_t>(server.BeastInMaxConnections);
  return o;
}

int Run(int argc, char** argv) {
  // Before any thread is started.
  LimitAllocatorSlack();
  // Every thread inherits this mask, so the signals only ever reach the
  // sigwait below, however early they come and however many. SIGHUP (the
  // terminal went away) ends the program in order like the other two.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A reader of standard output that went away makes writes fail, not the
  // program end.
  ::signal(SIGPIPE, SIG_IGN);

  std::string configPath, serverAddr, sources;
  bool verbose = false;
  common::FlagSet flags(argv[0]);
  flags.String("config", &configPath, "", "Configuration file path");
  flags.String("server", &serverAddr, ":8080", "Server address");
  flags.String("sources", &sources, "", "Comma-separated list of Beast sources (id:name:host:port:lat:lon)");
  flags.Bool("verbose", &verbose, false, "Enable verbose logging");
  flags.ParseOrExit(argc, argv);

  ConfigError configError;
  const Config cfg = loadConfig(configPath, serverAddr, sources, kConfigSearchPaths, &configError);
  std::fflush(stdout);
  if (configError.status == 2) {
    // An option value: its complaint and the usage, as for any bad option.
    std::cerr << configError.message << "\n";
    flags.PrintUsage(std::cerr);
    return 2;
  }
  if (configError) {
    common::log::Line(configError.message);
    return 1;
  }
  if (verbose) common::log::SetMicroseconds(true);

  const DescriptorLimit fds = RaiseDescriptorLimit();
  if (fds.raised) {
    Println("File descriptor limit: {} (raised from {})", fds.now, fds.before);
  } else {
    Println("File descriptor limit: {}", fds.now);
  }
  // One descriptor held back, so receivers can reconnect whatever the web
  // clients take.
  common::fdreserve::Hold();

  // Destroyed in reverse: the server and the clients before the Beast and
  // SBS outputs they publish into, all of them before the merger.
  std::unique_ptr<merger::Merger> merger = merger::NewMerger();
  merger->SetMaxAircraft(static_cast<size_t>(cfg.Settings.MaxAircraft));
  std::unique_ptr<output::BeastOutput> beastOut;
  if (cfg.Server.BeastOutPort != 0) {
    // On the web server's host: an output is reachable where the API is.
    output::BeastOutputOptions outOptions;
    outOptions.host = cfg.Server.Host;
    beastOut = std::make_unique<output::BeastOutput>(static_cast<int>(cfg.Server.BeastOutPort), outOptions);
  }
  std::unique_ptr<output::SbsOutput> sbsOut;
  if (cfg.Server.SbsOutPort != 0) {
    const int64_t p = cfg.Server.SbsOutPort;
    // On the web server's host: where the user chose to be reachable.
    sbsOut = std::make_unique<output::SbsOutput>(cfg.Server.Host, p >= 0 && p <= 65535 ? static_cast<int>(p) : -1);
  }
  client::MultiSourceOptions clientOptions;
  clientOptions.client.frames = beastOut.get();
  clientOptions.client.records = sbsOut.get();
  clientOptions.feeders = FeederSettings(cfg.Server);
  std::unique_ptr<client::MultiSourceClient> multi = client::NewMultiSourceClient(*merger, std::move(clientOptions));

  for (const SourceConfig& sc : cfg.Sources) {
    if (!sc.Enabled) continue;
    auto source = std::make_shared<const SourceConfig>(sc);
    if (!sc.Listen) {
      multi->AddSource(source,
                       std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(sc.SilenceTimeout)));
      Println("Added source: {} ({}) at {}:{}", sc.Name, sc.ID, sc.Host, sc.Port);
      continue;
    }
    multi->AddListeningSource(source);
    if (sc.Port != 0) {
      Println("Added source: {} ({}) listening on {}:{}", sc.Name, sc.ID, sc.Host.empty() ? cfg.Server.Host : sc.Host,
              sc.Port);
    } else if (!sc.Host.empty() && cfg.Server.BeastInPort != 0) {
      Println("Added source: {} ({}) fed from {} on :{}", sc.Name, sc.ID, sc.Host, cfg.Server.BeastInPort);
    } else {
      Println("Added source: {} ({}) listening nowhere", sc.Name, sc.ID);
      common::log::Printf("Source {} listens but has no port; give it a port, or a host and server.beast_in_port",
                          sc.ID);
    }
  }
  Println("Origin: {} at {:.4f}°, {:.4f}°", cfg.Origin.Name, cfg.Origin.Latitude, cfg.Origin.Longitude);

  server::ListenOptions listen;
  listen.host = cfg.Server.Host;
  listen.maxConnectionsPerClient = static_cast<int>(cfg.Server.MaxConnectionsPerClient);
  std::unique_ptr<server::Server> web = server::NewServer(static_cast<int>(cfg.Server.Port), *merger, assets::Static,
                                                          cfg.Origin, listen, cfg.Server.TileURL);

  web->metrics().SetFeeds([&multi] { return multi->Feeds(); });
  web->metrics().SetFeederPorts([&multi] { return multi->feeders().Listeners(); });
  if (beastOut) {
    web->metrics().SetBeastOutput([&beastOut] { return beastOut->Stats(); });
    // Optional like any receiver: a port it cannot have is reported, and
    // the rest runs on.
    if (common::Error err = beastOut->Start()) {
      common::log::Printf("Beast output error: {}", err.message());
    } else {
      Println("Beast output on {}", common::JoinHostPort(cfg.Server.Host, static_cast<int>(cfg.Server.BeastOutPort)));
    }
  }

  if (sbsOut) {
    web->metrics().SetSbsOutput([&sbsOut] { return sbsOut->Stats(); });
    if (common::Error err = sbsOut->Start()) {
      common::log::Printf("SBS output error: {}", err.message());
    } else {
      Println("SBS output on {}", common::JoinHostPort(cfg.Server.Host, static_cast<int>(cfg.Server.SbsOutPort)));
    }
  }

  std::stop_source ctx;
  multi->Start(ctx.get_token());

  const std::string address = common::JoinHostPort(cfg.Server.Host, static_cast<int>(cfg.Server.Port));
  std::thread serverTask([&] {
    Println("Starting Corvane server on {}", address);
    common::Error err = web->Start();
    if (server::IsServerClosed(err)) return;
    common::log::Printf("Server error: {}", err.message());
    std::fflush(stdout);
    std::fflush(stderr);
    // At once and without the shutdown: nothing else is waited for.
    std::_Exit(1);
  });

  int sig = 0;
  sigwait(&signals, &sig);

  // The whole shutdown within kShutdownLimit, whatever the store holds and
  // whatever requests are in flight: the web server's graceful part gets what
  // the steps before it left of kShutdownBudget, and the process then ends
  // without taking the store apart piece by piece.
  const auto signalled = std::chrono::steady_clock::now();
  const auto deadline = signalled + kShutdownBudget;
  ShutdownWatchdog watchdog(signalled + kShutdownLimit);
  Println("\nShutting down...");
  multi->Stop();
  if (beastOut) beastOut->Stop();
  if (sbsOut) sbsOut->Stop();
  web->Stop(std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       deadline - std::chrono::steady_clock::now())));
  serverTask.join();
  Println("Shutdown complete");
  ctx.request_stop();
  std::fflush(stdout);
  std::fflush(stderr);
  // What is left (the store, handlers still building an answer, the cleanup
  // task) goes with the process.
  std::_Exit(0);
}

}  // namespace
}  // namespace corvane::app

int main(int argc, char** argv) { return corvane::app::Run(argc, argv); }
