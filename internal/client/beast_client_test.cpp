#include "internal/client/beast_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/beast/message.h"
#include "tests/support/test_receiver.h"
#include "internal/merger/merger.h"
#include "tests/support/beast_writer.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using namespace corvane::client::testing;
using corvane::testing::Append;

constexpr const char* kID = "rx1";
constexpr const char* kName = "Roof";

class BeastClientTest : public ::testing::Test {
 protected:
  // A registered source on 127.0.0.1:port.
  std::shared_ptr<merger::SourceConfig> AddSource(uint16_t port, double lat = 0, double lon = 0) {
    auto s = std::make_shared<merger::SourceConfig>();
    s->ID = kID;
    s->Name = kName;
    s->Host = "127.0.0.1";
    s->Port = port;
    s->Latitude = lat;
    s->Longitude = lon;
    merger_->AddSource(*s);
    return s;
  }
  ClientOptions Options(Timings t = {}, ScriptedWait* wait = nullptr) {
    ClientOptions o;
    o.timings = t;
    o.console = lines_.console();
    if (wait != nullptr) o.wait = wait->func();
    return o;
  }
  merger::Source Snapshot() const {
    for (const merger::Source& s : merger_->GetSources()) {
      if (s.ID == kID) return s;
    }
    ADD_FAILURE() << "source not registered";
    return {};
  }
  // A source counts a run as it is handed over, and its aircraft count it as
  // each record is merged under its shard's lock: wait for both.
  bool WaitMerged(int64_t n) {
    return Eventually([&] {
      const int64_t handed = Snapshot().Messages;
      return handed >= n && merger_->GetStatistics().TotalMessages >= handed;
    });
  }
  static std::string Address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
  static std::string ConnectingLine(uint16_t port) {
    return "Connecting to Beast stream at " + Address(port) + " (Roof)...\n";
  }
  static std::string ConnectedLine(uint16_t port) { return "Connected to Roof at " + Address(port) + "\n"; }

  // Stop must come back well before any wait or dial of the test's timings
  // could have ended by itself.
  static void ExpectStopReturns(BeastClient& client) {
    auto done = std::async(std::launch::async, [&] { client.Stop(); });
    ASSERT_EQ(done.wait_for(kEventBound), std::future_status::ready) << "Stop did not return";
  }

  Lines lines_;  // outlives the client
  std::unique_ptr<merger::Merger> merger_ = merger::NewMerger();
};

TEST_F(BeastClientTest, FramesReachMergerWithSourceSignalAndReceiveTime) {
  Listener rx;
  auto source = AddSource(rx.port());
  auto client = NewBeastClient(source, *merger_, Options());
  client->Start();
  Conn conn(rx.Accept());
  ASSERT_TRUE(conn.ok());

  const common::Time before = common::Time::Now();
  std::vector<uint8_t> bytes;
  Append(bytes, LongFrame(kIdent4840D6, 0x40));
  Append(bytes, LongFrame(kPosition40621D, 0x80));
  Append(bytes, LongFrame(kIdent4840D6, 0x10));
  ASSERT_TRUE(conn.Send(bytes));
  ASSERT_TRUE(WaitMerged(3));
  const common::Time after = common::Time::Now();

  merger::AircraftMap aircraft = merger_->GetAircraft();
  ASSERT_EQ(aircraft.size(), 2u);
  struct {
    uint32_t icao;
    int64_t messages;
    uint8_t last_signal;
  } want[] = {{0x4840D6, 2, 0x10}, {0x40621D, 1, 0x80}};
  for (const auto& w : want) {
    ASSERT_TRUE(aircraft.contains(w.icao)) << std::hex << w.icao;
    const merger::AircraftState& st = aircraft.at(w.icao);
    ASSERT_EQ(st.Sources.size(), 1u);
    ASSERT_TRUE(st.Sources.contains(kID));
    const merger::SourceData& sd = st.Sources.at(kID);
    EXPECT_EQ(sd.Messages, w.messages);
    EXPECT_DOUBLE_EQ(sd.SignalLevel, beast::Message::SignalLevel(w.last_signal));
    // The receive time is the reader's, taken between sending and merging.
    EXPECT_GE(sd.LastSeen.steady, before.steady);
    EXPECT_LE(sd.LastSeen.steady, after.steady);
    EXPECT_GE(sd.LastSeen.wall, before.wall - 1s);
    EXPECT_LE(sd.LastSeen.wall, after.wall + 1s);
  }
  EXPECT_EQ(aircraft.at(0x4840D6).Aircraft.Callsign.substr(0, 7), "KLM1023");

  merger::Source s = Snapshot();
  EXPECT_TRUE(s.Active);
  EXPECT_EQ(s.Messages, 3);
  ExpectStopReturns(*client);
  EXPECT_EQ(lines_.Texts(), (std::vector<std::string>{ConnectingLine(rx.port()), ConnectedLine(rx.port())}));
}

TEST_F(BeastClientTest, ModeACOnlyFeedStaysConnectedAndMergesNothing) {
  Listener rx;
  auto source = AddSource(rx.port());
  auto client = NewBeastClient(source, *merger_, Options());
  client->Start();
  Conn conn(rx.Accept());
  ASSERT_TRUE(conn.ok());

  std::vector<uint8_t> bytes;
  for (int i = 0; i < 500; ++i) Append(bytes, ModeACFrame(static_cast<uint8_t>(i)));
  ASSERT_TRUE(conn.Send(bytes));
  // One Mode S frame after them: once it is merged, every Mode A/C frame
  // before it has been through the processor on the same connection.
  ASSERT_TRUE(conn.Send(LongFrame(kVelocity485020, 0x30)));
  ASSERT_TRUE(WaitMerged(1));

  merger::AircraftMap aircraft = merger_->GetAircraft();
  ASSERT_EQ(aircraft.size(), 1u);
  EXPECT_TRUE(aircraft.contains(0x485020));
  merger::Source s = Snapshot();
  EXPECT_EQ(s.Messages, 1);
  EXPECT_TRUE(s.Active);
  EXPECT_EQ(lines_.Count("Connected to"), 1u);
  EXPECT_EQ(lines_.Count("Error from"), 0u);
  ExpectStopReturns(*client);
}

// A receiver that breaks the connection after one good frame.
enum class Break { kClose, kReset, kGarbage };

struct BreakCase {
  const char* name;
  Break how;
  std::string error;  // after "Error from Roof: "
};

class BrokenConnectionTest : public BeastClientTest, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(BrokenConnectionTest, ReportsMarksInactiveAndReconnectsAfterPause) {
  const BreakCase& c = GetParam();
  Listener rx;
  auto source = AddSource(rx.port());
  ScriptedWait wait(/*gated=*/true);
  auto client = NewBeastClient(source, *merger_, Options({}, &wait));
  client->Start();
  {
    Conn conn(rx.Accept());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(LongFrame(kIdent4840D6, 0x40)));
    ASSERT_TRUE(WaitMerged(1));
    ASSERT_TRUE(Snapshot().Active);
    switch (c.how) {
      case Break::kClose: conn.Close(); break;
      case Break::kReset: conn.Reset(); break;
      case Break::kGarbage: ASSERT_TRUE(conn.Send({0x1A, 0x35, 0x00, 0x01})); break;
    }
    // The pause after the break: the client asks for one second, inactive.
    ASSERT_TRUE(wait.WaitForWaits(1));
  }
  EXPECT_EQ(wait.Waits(), std::vector<common::Duration>{1s});
  EXPECT_FALSE(Snapshot().Active);
  EXPECT_EQ(lines_.Texts().back(), std::string("Error from Roof: ") + c.error + "\n");

  // After the pause it connects again.
  wait.Release();
  Conn again(rx.Accept());
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(lines_.WaitFor("Connected to", 2));
  EXPECT_TRUE(Snapshot().Active);
  ExpectStopReturns(*client);
  EXPECT_EQ(lines_.Texts(), (std::vector<std::string>{ConnectingLine(rx.port()), ConnectedLine(rx.port()),
                                                      "Error from Roof: " + c.error + "\n", ConnectingLine(rx.port()),
                                                      ConnectedLine(rx.port())}));
}

INSTANTIATE_TEST_SUITE_P(Receivers, BrokenConnectionTest,
                         ::testing::Values(BreakCase{"Closes", Break::kClose, "receiver closed the connection"},
                                           BreakCase{"Resets", Break::kReset,
                                                     "parser error from rx1: read: Connection reset by peer"},
                                           BreakCase{"SendsUnknownType", Break::kGarbage,
                                                     "parser error from rx1: unknown message type: 0x35"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SilenceCase {
  const char* name;
  int framesFirst;  // frames the receiver sends before it goes quiet
  common::Duration silence;
  std::string error;  // after "Error from Roof: "
};

class SilentFeedTest : public BeastClientTest, public ::testing::WithParamInterface<SilenceCase> {};

// A receiver that accepts and then says nothing, or goes quiet later, is
// closed after the silence time-out, counts as down meanwhile and is
// connected again after the usual pause.
TEST_P(SilentFeedTest, SilenceEndsTheConnectionAndReconnects) {
  const SilenceCase& c = GetParam();
  Listener rx;
  auto source = AddSource(rx.port());
  ScriptedWait wait(/*gated=*/true);
  Timings t;
  t.silenceTimeout = c.silence;
  auto client = NewBeastClient(source, *merger_, Options(t, &wait));
  client->Start();
  {
    Conn conn(rx.Accept());
    ASSERT_TRUE(conn.ok());
    for (int i = 0; i < c.framesFirst; ++i) ASSERT_TRUE(conn.Send(LongFrame(kIdent4840D6, 0x40)));
    if (c.framesFirst > 0) {
      ASSERT_TRUE(WaitMerged(c.framesFirst));
    }
    ASSERT_TRUE(lines_.WaitFor("Connected to"));
    // The connection stays open on this side: only the client can end it.
    ASSERT_TRUE(wait.WaitForWaits(1));
    EXPECT_TRUE(conn.WaitPeerClosed());
  }
  EXPECT_EQ(wait.Waits(), std::vector<common::Duration>{1s});
  EXPECT_FALSE(Snapshot().Active);
  EXPECT_FALSE(client->Status().Up);
  EXPECT_EQ(lines_.Texts().back(), "Error from Roof: " + c.error + "\n");
  wait.Release();
  Conn again(rx.Accept());
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(lines_.WaitFor("Connected to", 2));
  EXPECT_TRUE(Snapshot().Active);
  EXPECT_EQ(client->Status().Reconnects, 1u);
  ExpectStopReturns(*client);
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, SilentFeedTest,
    ::testing::Values(SilenceCase{"SilentFromTheStart", 0, 200ms, "parser error from rx1: no data for 200ms"},
                      SilenceCase{"QuietAfterFrames", 3, 300ms, "parser error from rx1: no data for 300ms"},
                      SilenceCase{"WholeSeconds", 1, 1s, "parser error from rx1: no data for 1s"}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames that keep coming, each well within the time-out, keep the
// connection: the limit is on silence, not on the connection's age.
TEST_F(BeastClientTest, SteadyFramesKeepTheConnectionPastTheSilenceTimeout) {
  Listener rx;
  auto source = AddSource(rx.port());
  ScriptedWait wait(/*gated=*/true);
  Timings t;
  t.silenceTimeout = 1s;
  auto client = NewBeastClient(source, *merger_, Options(t, &wait));
  client->Start();
  Conn conn(rx.Accept());
  ASSERT_TRUE(conn.ok());
  // 3 s of frames, 50 ms apart: three times the time-out in all.
  for (int i = 1; i <= 60; ++i) {
    ASSERT_TRUE(conn.Send(LongFrame(kIdent4840D6, 0x40)));
    ASSERT_TRUE(WaitMerged(i));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(lines_.Count("Error from"), 0u);
  EXPECT_TRUE(wait.Waits().empty());
  EXPECT_TRUE(client->Status().Up);
  ExpectStopReturns(*client);
}

TEST_F(BeastClientTest, DownReceiverGivesGrowingWaitsAndInactive) {
  const uint16_t port = FreePort();
  auto source = AddSource(port);
  merger_->SetSourceActive(kID, true);
  ScriptedWait wait(/*gated=*/false);
  auto client = NewBeastClient(source, *merger_, Options({}, &wait));
  client->Start();
  ASSERT_TRUE(wait.WaitForWaits(8));
  ExpectStopReturns(*client);

  std::vector<common::Duration> waits = wait.Waits();
  waits.resize(8);
  EXPECT_EQ(waits, (std::vector<common::Duration>{5s, 10s, 20s, 40s, 80s, 80s, 80s, 80s}));
  EXPECT_FALSE(Snapshot().Active);
  const std::string failed = "Failed to connect to Roof: dial tcp " + Address(port) + ": connect: Connection refused\n";
  std::vector<std::string> texts = lines_.Texts();
  ASSERT_GE(texts.size(), 16u);
  for (size_t i = 0; i < 16; i += 2) {
    EXPECT_EQ(texts[i], ConnectingLine(port));
    EXPECT_EQ(texts[i + 1], failed);
  }
}

TEST_F(BeastClientTest, WaitStartsAgainAfterAConnect) {
  const uint16_t port = FreePort();
  auto source = AddSource(port);
  ScriptedWait wait(/*gated=*/true);
  auto client = NewBeastClient(source, *merger_, Options({}, &wait));
  client->Start();
  // Three refused attempts, then the receiver comes up.
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(wait.WaitForWaits(n));
    if (n < 3) wait.Release();
  }
  auto rx = std::make_unique<Listener>(16, port);
  wait.Release();
  {
    Conn conn(rx->Accept());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(lines_.WaitFor("Connected to"));
    rx->Close();  // down again: the next attempt is refused
  }
  ASSERT_TRUE(wait.WaitForWaits(4));  // the pause after the break
  wait.Release();
  ASSERT_TRUE(wait.WaitForWaits(5));
  EXPECT_EQ(wait.Waits(), (std::vector<common::Duration>{5s, 10s, 20s, 1s, 5s}));
  EXPECT_FALSE(Snapshot().Active);
  ExpectStopReturns(*client);
}

TEST_F(BeastClientTest, RealWaitsGrowBetweenAttempts) {
  const uint16_t port = FreePort();
  auto source = AddSource(port);
  Timings t;
  t.reconnectDelay = 20ms;
  t.maxReconnect = 240ms;  // 20, 40, 80, 160, 320, 320
  auto client = NewBeastClient(source, *merger_, Options(t));
  client->Start();
  ASSERT_TRUE(lines_.WaitFor("Connecting to", 7));
  ExpectStopReturns(*client);

  // Each attempt comes no sooner than the wait after the failure before it.
  const std::vector<common::Duration> want = {20ms, 40ms, 80ms, 160ms, 320ms, 320ms};
  std::vector<Lines::Line> all = lines_.All();
  std::vector<common::SteadyClock::time_point> failed, connecting;
  for (const auto& l : all) {
    if (l.text.starts_with("Failed to connect")) failed.push_back(l.at);
    if (l.text.starts_with("Connecting to")) connecting.push_back(l.at);
  }
  ASSERT_GE(failed.size(), want.size());
  ASSERT_GE(connecting.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_GE(connecting[i + 1] - failed[i], want[i]) << "attempt " << i + 2;
  }
  EXPECT_FALSE(Snapshot().Active);
}

TEST_F(BeastClientTest, FramesQueuedWhenConnectionBreaksAreStillMerged) {
  Listener rx;
  auto source = AddSource(rx.port());
  ScriptedWait wait(/*gated=*/true);
  auto client = NewBeastClient(source, *merger_, Options({}, &wait));
  client->Start();
  constexpr int kFrames = 5000;  // several times the frame queue
  {
    Conn conn(rx.Accept());
    ASSERT_TRUE(conn.ok());
    std::vector<uint8_t> bytes;
    const char* frames[] = {kIdent4840D6, kPosition40621D, kVelocity485020};
    for (int i = 0; i < kFrames; ++i) Append(bytes, LongFrame(frames[i % 3], 0x40, 0x1000 + i));
    ASSERT_TRUE(conn.Send(bytes));
  }  // closed right after the last byte
  ASSERT_TRUE(wait.WaitForWaits(1));
  ASSERT_TRUE(WaitMerged(kFrames));
  EXPECT_EQ(Snapshot().Messages, kFrames);
  EXPECT_EQ(lines_.Count("Error from Roof: receiver closed the connection"), 1u);
  ExpectStopReturns(*client);
}

// A feed far faster than the merger, over an open connection: the reader's
// large reads and batched hand-off wait on the full queue, and every frame
// sent is counted and merged, escapes cut at read boundaries included.
TEST_F(BeastClientTest, EveryFrameCountedUnderBackPressure) {
  Listener rx;
  auto source = AddSource(rx.port());
  auto client = NewBeastClient(source, *merger_, Options());
  client->Start();
  Conn conn(rx.Accept());
  ASSERT_TRUE(conn.ok());
  constexpr int kFrames = 100000;  // about 3 MB, a hundred times the queue
  std::vector<uint8_t> bytes;
  const char* frames[] = {kIdent4840D6, kPosition40621D, kVelocity485020};
  // Timestamps full of 0x1A, so many frames carry escaped bytes.
  for (int i = 0; i < kFrames; ++i) Append(bytes, LongFrame(frames[i % 3], 0x1A, 0x1A1A00000000 + i));
  ASSERT_TRUE(conn.Send(bytes));
  ASSERT_TRUE(WaitMerged(kFrames));
  EXPECT_TRUE(Eventually([&] { return client->Status().FramesMerged == kFrames; }));
  const FeedStatus st = client->Status();
  EXPECT_EQ(st.FramesReceived, static_cast<uint64_t>(kFrames));
  EXPECT_EQ(st.FramesMerged, static_cast<uint64_t>(kFrames));
  EXPECT_EQ(Snapshot().Messages, kFrames);
  EXPECT_EQ(merger_->GetStatistics().TotalMessages, kFrames);
  EXPECT_EQ(lines_.Count("Error from"), 0u);
  ExpectStopReturns(*client);
}

TEST_F(BeastClientTest, StopWhileConnectedClosesTheConnection) {
  Listener rx;
  auto source = AddSource(rx.port());
  auto client = NewBeastClient(source, *merger_, Options());
  client->Start();
  Conn conn(rx.Accept());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(lines_.WaitFor("Connected to"));
  ExpectStopReturns(*client);
  EXPECT_TRUE(conn.WaitPeerClosed());
  EXPECT_EQ(lines_.Count("Error from"), 0u);
  EXPECT_TRUE(Snapshot().Active);  // Stop leaves the flag alone
}

TEST_F(BeastClientTest, StopWhileConnectedWithFullQueue) {
  // A receiver that keeps the client busy: the reader is handing frames over,
  // or decoding and merging them itself, when the stop comes.
  Listener rx;
  auto source = AddSource(rx.port());
  auto client = NewBeastClient(source, *merger_, Options());
  client->Start();
  Conn conn(rx.Accept());
  ASSERT_TRUE(conn.ok());
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    std::vector<uint8_t> burst;
    for (int i = 0; i < 2000; ++i) Append(burst, LongFrame(kIdent4840D6, 0x40, i));
    while (sending && conn.Send(burst)) {
    }
  });
  ASSERT_TRUE(WaitMerged(5000));
  ExpectStopReturns(*client);
  sending = false;
  sender.join();
}

TEST_F(BeastClientTest, StopEndsAReconnectWaitAtOnce) {
  auto source = AddSource(FreePort());
  Timings t;
  t.reconnectDelay = 1h;  // only Stop can end this wait in time
  auto client = NewBeastClient(source, *merger_, Options(t));
  client->Start();
  ASSERT_TRUE(lines_.WaitFor("Failed to connect"));
  ExpectStopReturns(*client);
  EXPECT_EQ(lines_.Count("Connecting to"), 1u);
}

TEST_F(BeastClientTest, StopEndsTheBrokenConnectionPauseAtOnce) {
  Listener rx;
  auto source = AddSource(rx.port());
  Timings t;
  t.brokenPause = 1h;
  auto client = NewBeastClient(source, *merger_, Options(t));
  client->Start();
  Conn(rx.Accept()).Close();
  ASSERT_TRUE(lines_.WaitFor("Error from"));
  ExpectStopReturns(*client);
  EXPECT_EQ(lines_.Count("Connecting to"), 1u);
}

TEST_F(BeastClientTest, StopEndsAHangingDialAtOnce) {
  // A listener whose accept queue is full: the kernel drops further SYNs, so
  // a connect to it hangs. Loopback only.
  Listener rx(/*backlog=*/0);
  std::vector<Conn> fillers;
  for (int i = 0; i < 64 && SynSentTo(rx.port()) == 0; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(rx.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.emplace_back(fd);
    std::this_thread::sleep_for(50ms);  // settle; a pending one shows as SYN_SENT
  }
  ASSERT_EQ(SynSentTo(rx.port()), 1) << "could not fill the accept queue";
  fillers.pop_back();  // the pending one: only the client's dial is left pending
  ASSERT_TRUE(Eventually([&] { return SynSentTo(rx.port()) == 0; }));

  auto source = AddSource(rx.port());
  Timings t;
  t.connectTimeout = 1h;  // only Stop can end this dial in time
  auto client = NewBeastClient(source, *merger_, Options(t));
  client->Start();
  ASSERT_TRUE(Eventually([&] { return SynSentTo(rx.port()) == 1; }));
  ExpectStopReturns(*client);
  EXPECT_EQ(lines_.Texts(), std::vector<std::string>{ConnectingLine(rx.port())});
  EXPECT_TRUE(Eventually([&] { return SynSentTo(rx.port()) == 0; }));
}

TEST_F(BeastClientTest, StopWithoutStartAndTwice) {
  auto client = NewBeastClient(AddSource(FreePort()), *merger_, Options());
  ExpectStopReturns(*client);
  ExpectStopReturns(*client);
  EXPECT_TRUE(lines_.Texts().empty());
}

TEST_F(BeastClientTest, ContextCancellationEndsTheLoop) {
  auto source = AddSource(FreePort());
  Timings t;
  t.reconnectDelay = 1h;
  auto client = NewBeastClient(source, *merger_, Options(t));
  std::stop_source ctx;
  client->Start(ctx.get_token());
  ASSERT_TRUE(lines_.WaitFor("Failed to connect"));
  ctx.request_stop();
  ExpectStopReturns(*client);
  EXPECT_EQ(lines_.Count("Connecting to"), 1u);
}

TEST_F(BeastClientTest, ThreadCountStaysFlatOverReconnections) {
  Listener rx;
  auto source = AddSource(rx.port());
  Timings t;
  t.brokenPause = 1ms;
  auto client = NewBeastClient(source, *merger_, Options(t));
  client->Start();
  // Each connection delivers one frame and is closed. The count is taken in
  // the same state each time: connected, frame merged.
  constexpr int kConnections = 51;
  int after_first = 0;  // a joined thread can linger in /proc for a moment, hence Eventually below
  for (int k = 1; k <= kConnections; ++k) {
    Conn conn(rx.Accept());
    ASSERT_TRUE(conn.ok()) << "connection " << k;
    ASSERT_TRUE(conn.Send(LongFrame(kIdent4840D6, 0x40, k)));
    ASSERT_TRUE(WaitMerged(k));
    if (k == 1) after_first = ThreadCount();
    if (k == kConnections) {
      EXPECT_EQ(lines_.Count("Connected to"), static_cast<size_t>(kConnections));
      EXPECT_TRUE(Eventually([&] { return ThreadCount() == after_first; }))
          << ThreadCount() << " threads, " << after_first << " after the first connection";
    }
  }
  ExpectStopReturns(*client);
}

struct SurfaceCase {
  const char* name;
  double lat, lon;  // the receiver's configured position
  bool positioned;  // whether the surface pair gives a position
};

class SurfaceReferenceTest : public BeastClientTest, public ::testing::WithParamInterface<SurfaceCase> {};

TEST_P(SurfaceReferenceTest, ReceiverPositionIsTheSurfaceReference) {
  const SurfaceCase& c = GetParam();
  Listener rx;
  auto source = AddSource(rx.port(), c.lat, c.lon);
  auto client = NewBeastClient(source, *merger_, Options());
  client->Start();
  Conn conn(rx.Accept());
  ASSERT_TRUE(conn.ok());
  // A surface position pair of 484175 (even, then odd, 0.1 s apart).
  std::vector<uint8_t> bytes;
  Append(bytes, LongFrame("8C4841753AAB238733C8CD4020B1", 0x40, 12'000'000));
  Append(bytes, LongFrame("8C4841753A8A35323FAEBDAC702D", 0x40, 13'200'000));
  ASSERT_TRUE(conn.Send(bytes));
  ASSERT_TRUE(WaitMerged(2));
  merger::AircraftMap aircraft = merger_->GetAircraft();
  ASSERT_TRUE(aircraft.contains(0x484175));
  const modes::Aircraft& ac = aircraft.at(0x484175).Aircraft;
  if (c.positioned) {
    EXPECT_NEAR(ac.Latitude, 52.32061, 1e-3);
    EXPECT_NEAR(ac.Longitude, 4.73473, 1e-3);
  } else {
    EXPECT_EQ(ac.Latitude, 0);
    EXPECT_EQ(ac.Longitude, 0);
  }
  ExpectStopReturns(*client);
}

INSTANTIATE_TEST_SUITE_P(Receivers, SurfaceReferenceTest,
                         ::testing::Values(SurfaceCase{"NearSchiphol", 51.990, 4.375, true},
                                           SurfaceCase{"Unconfigured", 0, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::client
