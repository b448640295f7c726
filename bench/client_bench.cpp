// One BeastClient fed by a local receiver that sends a long recording (the
// real recordings repeated, with increasing timestamps) as fast as the socket
// takes it: reader, frame queue, processor, decoder and merger together.
// Reports frames per second and CPU seconds per million frames, for the whole
// process and without the sending thread. BM_FeederThroughput is the same
// with the receiver dialling in: a feeder on a listening source's port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/beast/parser.h"
#include "internal/beast/stream.h"
#include "internal/client/beast_client.h"
#include "internal/client/feeder_hub.h"
#include "internal/merger/merger.h"
#include "internal/modes/decoder.h"

namespace {

using namespace corvane;

struct Recording {
  std::vector<uint8_t> bytes;
  int64_t frames = 0;
  int64_t decodable = 0;  // frames the merger will see
};

// Reads the .beast files in name order, because directory iteration has no defined order and the
// recording should not depend on it. Files that cannot be opened are skipped; the caller handles
// an empty result.
std::vector<beast::Message> RealFrames() {
  std::vector<beast::Message> out;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(CORVANE_REAL_DATA)) {
    if (e.path().extension() == ".beast") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto stream = beast::FileStream::Open(f.string());
    if (!stream) continue;
    beast::Parser parser(**stream, "bench", beast::ReaderMode::kDump);
    for (auto msg = parser.ReadMessage(); msg; msg = parser.ReadMessage()) out.push_back(std::move(*msg));
  }
  return out;
}

// A single 0x1A starts a frame, so one inside a field is sent twice: 1A 05 goes out as 1A 1A 05.
void PutEscaped(std::vector<uint8_t>& out, uint8_t b) {
  out.push_back(b);
  if (b == 0x1A) out.push_back(b);
}

// The real frames repeated until `min_frames`, re-stamped with a 12 MHz clock
// that only moves forward.
const Recording& LongRecording() {
  // Built on the first call and then shared by both benchmarks, which fetch it before their timed
  // parts.
  static const Recording rec = [] {
    constexpr int64_t kMinFrames = 4'000'000;
    Recording r;
    std::vector<beast::Message> frames = RealFrames();
    if (frames.empty()) {
      std::fprintf(stderr, "no recordings under %s\n", CORVANE_REAL_DATA);
      std::exit(1);
    }
    // A trial pass through a decoder counts the frames that decode. The benchmarks wait until the
    // merger has seen this many per pass, so the count must match what the client's own decoder
    // accepts, or the wait would not end.
    int64_t decodable_per_pass = 0;
    {
      auto decoder = modes::NewDecoder();
      for (const auto& m : frames) decodable_per_pass += decoder->Decode(m) ? 1 : 0;
    }
    uint64_t ts = 0;
    // Adds whole passes only, so the total can end above the minimum: 1.5 million real frames
    // would give 4.5 million.
    while (r.frames < kMinFrames) {
      for (const auto& m : frames) {
        // Four million steps reach 2.4e10, well within the 48 bits written below.
        ts += 6000;  // 0.5 ms
        r.bytes.push_back(0x1A);
        // The marker and the type go out as they are; only the fields after them are escaped.
        r.bytes.push_back(m.Type);
        for (int s = 40; s >= 0; s -= 8) PutEscaped(r.bytes, static_cast<uint8_t>(ts >> s));
        PutEscaped(r.bytes, m.Signal);
        for (uint8_t b : m.Data) PutEscaped(r.bytes, b);
      }
      r.frames += static_cast<int64_t>(frames.size());
      r.decodable += decodable_per_pass;
    }
    return r;
  }();
  return rec;
}

// User plus system time used so far by the whole process or the calling thread, as `who` says. One
// reading means little; callers subtract two.
double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Messages the merger has counted for one source, or 0 while it does not list it, so that the wait
// loops simply go on polling.
int64_t MergedFrom(const merger::Merger& m, const std::string& id) {
  for (const auto& s : m.GetSources()) {
    if (s.ID == id) return s.Messages;
  }
  return 0;
}

// Each iteration sets up a listener, a merger and a client, and measures from the client's start
// until the merger has counted every decodable frame. The sending thread records its own CPU time,
// which is subtracted at the end.
void BM_ClientThroughput(benchmark::State& state) {
  const Recording& rec = LongRecording();
  double seconds = 0, cpu = 0, sender_cpu = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back. Listening
    // begins before the client starts, so its connection can wait in the backlog until the sender
    // accepts it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);

    auto m = merger::NewMerger();
    auto source = std::make_shared<merger::SourceConfig>();
    source->ID = "bench";
    source->Name = "Bench";
    source->Host = "127.0.0.1";
    source->Port = ntohs(a.sin_port);
    m->AddSource(*source);
    client::ClientOptions opts;
    opts.console = [](std::string_view) {};
    auto c = client::NewBeastClient(source, *m, opts);

    std::atomic<bool> done{false};
    double sent_cpu = 0;
    std::thread sender([&] {
      const double start = CpuSeconds(RUSAGE_THREAD);
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      const uint8_t* p = rec.bytes.data();
      size_t left = rec.bytes.size();
      while (left > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
        // error return instead of a SIGPIPE that would end the program.
        ssize_t k = ::send(fd, p, left, MSG_NOSIGNAL);
        if (k <= 0) break;
        p += k;
        left -= static_cast<size_t>(k);
      }
      // Read before the waiting loop, so that polling is not charged to sending. The socket then
      // stays open until the measurement is over; closing it early would show the client a lost
      // connection.
      sent_cpu = CpuSeconds(RUSAGE_THREAD) - start;
      while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::close(fd);
    });

    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    c->Start();
    while (MergedFrom(*m, "bench") < rec.decodable) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The clock stops once polling sees the last frame merged, about a millisecond late at worst
    // on an idle machine. Stopping the client is not measured.
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = CpuSeconds(RUSAGE_SELF);
    // Must come before the join, as the sender loops until it sees the flag. sent_cpu is a plain
    // double, so it is read only after the join.
    done = true;
    c->Stop();
    sender.join();
    ::close(lfd);

    const double s = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    cpu += cpu1 - cpu0;
    sender_cpu += sent_cpu;
    frames += rec.frames;
  }
  // The sums run over all iterations: 10 CPU seconds, 4 of them spent sending, over 20 million
  // frames give 0.5 for the process and 0.3 without the sender.
  const double mframes = static_cast<double>(frames) / 1e6;
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames) / seconds);
  state.counters["cpu_s_per_Mframes"] = benchmark::Counter(cpu / mframes);
  state.counters["client_cpu_s_per_Mframes"] = benchmark::Counter((cpu - sender_cpu) / mframes);
  state.counters["frames_per_iter"] = benchmark::Counter(static_cast<double>(rec.frames));
}
// The reported time is the one given to SetIterationTime, so setting up and stopping are left out.
BENCHMARK(BM_ClientThroughput)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same measurement with the roles swapped: the hub listens and the sender connects to it. The
// merger's count again decides when an iteration is done.
void BM_FeederThroughput(benchmark::State& state) {
  const Recording& rec = LongRecording();
  double seconds = 0, cpu = 0, sender_cpu = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    auto m = merger::NewMerger();
    auto source = std::make_shared<merger::SourceConfig>();
    source->ID = "bench";
    source->Name = "Bench";
    source->Host = "127.0.0.1";
    {
      // A port nobody holds, for the listening source.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Binding to port 0 yields a free port number; the socket is closed again so that the hub
      // can listen there.
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      source->Port = ntohs(a.sin_port);
      ::close(fd);
    }
    client::ClientOptions opts;
    opts.console = [](std::string_view) {};
    client::FeederHub hub(*m, client::FeederOptions{}, opts);
    hub.AddSource(source);
    // Must come before the sender starts, since that connects once and does not retry.
    hub.Start({});

    std::atomic<bool> done{false};
    double sent_cpu = 0;
    // Both readings precede the sender thread, so its whole CPU time lies inside the measured span
    // and can be subtracted. Connecting is part of the time too.
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread sender([&] {
      const double start = CpuSeconds(RUSAGE_THREAD);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(source->Port));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const uint8_t* p = rec.bytes.data();
        size_t left = rec.bytes.size();
        while (left > 0) {
          ssize_t k = ::send(fd, p, left, MSG_NOSIGNAL);
          if (k <= 0) break;
          p += k;
          left -= static_cast<size_t>(k);
        }
      }
      sent_cpu = CpuSeconds(RUSAGE_THREAD) - start;
      while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::close(fd);
    });
    while (MergedFrom(*m, "bench") < rec.decodable) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = CpuSeconds(RUSAGE_SELF);
    done = true;
    hub.Stop();
    sender.join();

    // From here on the figures are gathered as in BM_ClientThroughput, so the two benchmarks can
    // be compared counter by counter.
    const double s = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    cpu += cpu1 - cpu0;
    sender_cpu += sent_cpu;
    frames += rec.frames;
  }
  const double mframes = static_cast<double>(frames) / 1e6;
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames) / seconds);
  state.counters["cpu_s_per_Mframes"] = benchmark::Counter(cpu / mframes);
  state.counters["client_cpu_s_per_Mframes"] = benchmark::Counter((cpu - sender_cpu) / mframes);
  state.counters["frames_per_iter"] = benchmark::Counter(static_cast<double>(rec.frames));
}
BENCHMARK(BM_FeederThroughput)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
