/*
 * Runs the hub against real loopback sockets and checks what arrives in the merger, in the hub's
 * statistics and on the console. HubRig queues sources and options, builds and starts the hub, and
 * dials it from chosen loopback addresses, which is how a test picks the source a shared-port
 * feeder belongs to. Accepting, reading and merging happen on other threads, so checks first wait
 * for a visible effect and then compare values. The table test covers the normal paths; the two
 * after it cover bad input and stopping.
 */
#include "internal/client/feeder_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_receiver.h"
#include "internal/merger/merger.h"
#include "tests/support/beast_writer.h"
#include "tests/support/loopback.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using namespace corvane::client::testing;
using corvane::testing::Append;

// A hub on 127.0.0.1 ports and its feeders, dialling from loopback addresses.
class HubRig {
 public:
  // Each test thus also checks that Stop returns; hub_ is null if StartHub was not reached.
  ~HubRig() {
    if (hub_) ExpectStopReturns();
  }

  // A listening source; `ownPort` gives it a port of its own.
  void Configure(const char* id, const char* host, bool ownPort, double lat = 0, double lon = 0) {
    // Just queued here: StartHub passes the sources on, so a call after it has no effect. Port 0
    // leaves the source reachable through the shared port alone, by its host.
    auto s = std::make_shared<merger::SourceConfig>();
    s->ID = id;
    s->Name = std::string("Name of ") + id;
    s->Host = host;
    s->Port = ownPort ? corvane::testing::FreePort() : 0;
    s->Latitude = lat;
    s->Longitude = lon;
    configured_.push_back(s);
  }

  void StartHub() {
    options_.host = "127.0.0.1";
    // -1 asks for a free port; 0 stays 0 and keeps the shared port off.
    if (options_.sharedPort < 0) options_.sharedPort = corvane::testing::FreePort();
    ClientOptions client;
    client.console = lines_.console();
    // The hub gets a copy of options_, so cases must change them before this.
    hub_ = std::make_unique<FeederHub>(*merger_, options_, client);
    for (auto& s : configured_) hub_->AddSource(s);
    // An empty token can never be triggered, so Stop is what ends the clients.
    hub_->Start({});
  }

  // A connection from `from` to a source's own port, or to the shared port.
  Conn Dial(const char* from, const std::string& to = "shared") {
    const uint16_t port = to == "shared" ? hub_->SharedPort() : hub_->PortOf(to);
    EXPECT_NE(port, 0) << to;
    Conn c(corvane::testing::ConnectLoopbackFrom(from, port));
    EXPECT_TRUE(c.ok()) << from << " -> " << to;
    return c;
  }

  // Returns a snapshot; a wait has to call it again to see later changes.
  std::optional<merger::Source> Find(const std::string& id) const {
    for (const merger::Source& s : merger_->GetSources()) {
      if (s.ID == id) return s;
    }
    return std::nullopt;
  }
  bool WaitMerged(const std::string& id, int64_t n) {
    return Eventually([&] {
      auto s = Find(id);
      // Messages adds up over a source's connections, and more than n frames may have come in by
      // now, hence >=.
      return s && s->Messages >= n;
    });
  }
  bool WaitActive(const std::string& id, bool active) {
    return Eventually([&] {
      auto s = Find(id);
      return s && s->Active == active;
    });
  }
  // The listener counts a connection once it has handed it over, so its
  // frames may be merged before the count moves.
  bool WaitAccepted(const std::string& label, uint64_t n) {
    // Exact, unlike WaitMerged: a count already past n fails the wait.
    return Eventually([&] { return Listener(label).accepted == n; });
  }
  FeederListenerStats Listener(const std::string& label) const {
    for (const FeederListenerStats& l : hub_->Listeners()) {
      if (l.listener == label) return l;
    }
    ADD_FAILURE() << "no listener " << label;
    return {};
  }
  FeedStatus Feed(const std::string& id) const {
    for (const FeedStatus& f : hub_->Feeds()) {
      if (f.ID == id) return f;
    }
    ADD_FAILURE() << "no feed " << id;
    return {};
  }
  void ExpectStopReturns() {
    // Stop runs on another thread so that a hang shows up as a timeout with a message.
    auto done = std::async(std::launch::async, [&] { hub_->Stop(); });
    ASSERT_EQ(done.wait_for(kEventBound), std::future_status::ready) << "Stop did not return";
  }
  static std::vector<uint8_t> Frames(int n) {
    std::vector<uint8_t> bytes;
    // The last argument runs 0x1000, 0x1001 and so on, starting over at each call. Repeated frames
    // count too: bob's 1 and then 2 frames are expected to make 3.
    for (int i = 0; i < n; ++i) Append(bytes, LongFrame(kIdent4840D6, 0x40, 0x1000 + i));
    return bytes;
  }

  // Order matters: hub_ is declared last and so destroyed first, while the merger it refers to and
  // the lines its console writes to still exist.
  Lines lines_;
  std::unique_ptr<merger::Merger> merger_ = merger::NewMerger();
  std::vector<std::shared_ptr<merger::SourceConfig>> configured_;
  FeederOptions options_ = [] {
    FeederOptions o;
    o.sharedPort = -1;  // a free port
    return o;
  }();
  std::unique_ptr<FeederHub> hub_;
};

struct HubCase {
  const char* name;
  std::function<void(HubRig&)> configure;  // sources and options, before the start
  std::function<void(HubRig&)> run;        // connections and checks, once started
};

TEST(FeederHubTest, Configurations) {
  // ASSERT inside a lambda leaves that lambda, not the test, so the cases after a failed one still
  // run.
  const std::vector<HubCase> cases = {
      {"a listening source takes the feeder on its own port", [](HubRig& t) { t.Configure("rx1", "", true, 52, 4); },
       [](HubRig& t) {
         EXPECT_FALSE(t.Find("rx1")->Active);
         Conn c = t.Dial("127.0.0.1", "rx1");
         ASSERT_TRUE(c.Send(t.Frames(3)));
         ASSERT_TRUE(t.WaitMerged("rx1", 3));
         EXPECT_TRUE(t.Find("rx1")->Active);
         ASSERT_TRUE(t.lines_.WaitFor("Feeder connected from 127.0.0.1:"));
         EXPECT_TRUE(t.Feed("rx1").Up);
         EXPECT_EQ(t.Feed("rx1").FramesReceived, 3u);
         EXPECT_TRUE(t.Feed("rx1").Feeder);
         c.Close();
         ASSERT_TRUE(t.lines_.WaitFor("Feeder disconnected from 127.0.0.1:"));
         EXPECT_TRUE(t.WaitActive("rx1", false));
         EXPECT_TRUE(t.WaitAccepted("rx1", 1));
         EXPECT_EQ(t.merger_->GetSources().size(), 1u) << "no source made for it";
       }},
      {"the shared port gives a feeder from a source's host to that source",
       [](HubRig& t) { t.Configure("bob", "127.0.0.2", false, 51, 5); },
       [](HubRig& t) {
         Conn c = t.Dial("127.0.0.2");
         ASSERT_TRUE(c.Send(t.Frames(2)));
         ASSERT_TRUE(t.WaitMerged("bob", 2));
         EXPECT_TRUE(t.Find("bob")->Active);
         EXPECT_EQ(t.merger_->GetSources().size(), 1u);
         EXPECT_TRUE(t.WaitAccepted("shared", 1));
       }},
      {"the shared port makes a source named after an unknown address, removed once gone",
       [](HubRig& t) {
         t.Configure("bob", "127.0.0.2", false);
         // With 0 the first sweep that finds the feeder absent removes it, so the case needs no
         // waiting.
         t.options_.goneLimit = 0s;
       },
       [](HubRig& t) {
         Conn c = t.Dial("127.0.0.3");
         ASSERT_TRUE(c.Send(t.Frames(2)));
         ASSERT_TRUE(t.WaitMerged("feeder-127.0.0.3", 2));
         const merger::Source s = *t.Find("feeder-127.0.0.3");
         EXPECT_EQ(s.Name, "feeder-127.0.0.3");
         EXPECT_EQ(s.Host, "127.0.0.3");
         EXPECT_EQ(s.Latitude, 0);
         EXPECT_EQ(s.Longitude, 0);
         EXPECT_TRUE(s.Active);
         EXPECT_EQ(t.lines_.Count("Added source: feeder-127.0.0.3 (feeder-127.0.0.3) at 127.0.0.3:"), 1u);
         EXPECT_EQ(t.Find("bob")->Messages, 0);
         // The limit of 0 has no effect yet: a feeder seen as connected is kept whatever the
         // limit.
         t.hub_->Sweep();
         EXPECT_TRUE(t.Find("feeder-127.0.0.3")) << "kept while connected";
         c.Close();
         // The close is noticed on another thread; a sweep before that would still find the feeder
         // connected.
         ASSERT_TRUE(t.WaitActive("feeder-127.0.0.3", false));
         t.hub_->Sweep();
         EXPECT_FALSE(t.Find("feeder-127.0.0.3")) << "gone for the gone limit";
         EXPECT_TRUE(t.Find("bob")) << "configured sources stay";
         EXPECT_EQ(t.lines_.Count("Removed source: feeder-127.0.0.3"), 1u);
         // The same address again makes the source again.
         Conn again = t.Dial("127.0.0.3");
         ASSERT_TRUE(again.Send(t.Frames(1)));
         ASSERT_TRUE(t.WaitMerged("feeder-127.0.0.3", 1));
       }},
      {"a sweep keeps a source that has not been gone for the gone limit", [](HubRig& t) { t.options_.goneLimit = 1h; },
       [](HubRig& t) {
         Conn c = t.Dial("127.0.0.3");
         ASSERT_TRUE(c.Send(t.Frames(1)));
         ASSERT_TRUE(t.WaitMerged("feeder-127.0.0.3", 1));
         c.Close();
         ASSERT_TRUE(t.WaitActive("feeder-127.0.0.3", false));
         t.hub_->Sweep();
         EXPECT_TRUE(t.Find("feeder-127.0.0.3"));
       }},
      {"an address outside the allowed networks is refused at accept and counted",
       [](HubRig& t) {
         t.Configure("rx1", "", true);
         // A /32 admits one address. One gate serves both ports, so the shared port and rx1 refuse
         // alike.
         t.options_.allow = *ParseAddressRanges({"127.0.0.1/32"});
       },
       [](HubRig& t) {
         for (std::string to : {"shared", "rx1"}) {
           // The dial itself succeeds, because the kernel completes the handshake before the hub
           // accepts; the refusal shows as a close by the peer.
           Conn refused = t.Dial("127.0.0.4", to);
           EXPECT_TRUE(refused.WaitPeerClosed()) << to;
         }
         // The listener closes the socket before it counts, so the close seen above does not mean
         // the count has moved.
         ASSERT_TRUE(Eventually([&] { return t.Listener("shared").refusedNotAllowed == 1; }));
         ASSERT_TRUE(Eventually([&] { return t.Listener("rx1").refusedNotAllowed == 1; }));
         EXPECT_EQ(t.Listener("shared").accepted, 0u);
         EXPECT_FALSE(t.Find("feeder-127.0.0.4"));
         EXPECT_TRUE(t.lines_.WaitFor("Refused feeder from 127.0.0.4:"));
         Conn allowed = t.Dial("127.0.0.1");
         ASSERT_TRUE(allowed.Send(t.Frames(1)));
         ASSERT_TRUE(t.WaitMerged("feeder-127.0.0.1", 1));
         EXPECT_EQ(t.Find("rx1")->Messages, 0);
       }},
      {"a second connection to a connected source replaces the first",
       [](HubRig& t) { t.Configure("bob", "127.0.0.2", false); },
       [](HubRig& t) {
         Conn first = t.Dial("127.0.0.2");
         ASSERT_TRUE(first.Send(t.Frames(1)));
         ASSERT_TRUE(t.WaitMerged("bob", 1));
         // Kept before the second dial: both connections come from one address and differ in their
         // port alone.
         const std::string firstPeer = t.Feed("bob").Peer;
         Conn second = t.Dial("127.0.0.2");
         EXPECT_TRUE(first.WaitPeerClosed()) << "the older feeder is closed";
         ASSERT_TRUE(
             t.lines_.WaitFor("Feeder disconnected from " + firstPeer + " (Name of bob): replaced by 127.0.0.2:"));
         ASSERT_TRUE(t.lines_.WaitFor("Feeder from 127.0.0.2:")) << "it says so";
         ASSERT_TRUE(second.Send(t.Frames(2)));
         ASSERT_TRUE(t.WaitMerged("bob", 3));
         EXPECT_TRUE(t.Find("bob")->Active);
         EXPECT_EQ(t.Feed("bob").Replaced, 1u);
         EXPECT_NE(t.Feed("bob").Peer, firstPeer);
         EXPECT_EQ(t.lines_.Count("Feeder connected from 127.0.0.2:"), 2u);
       }},
      {"a listening source with a host of its own binds it", [](HubRig& t) { t.Configure("rx1", "127.0.0.1", true); },
       [](HubRig& t) {
         // The configured host is where rx1 binds, not a filter on who may connect, so feeders
         // from two other addresses both reach it.
         Conn first = t.Dial("127.0.0.3", "rx1");
         ASSERT_TRUE(first.Send(t.Frames(1)));
         ASSERT_TRUE(t.WaitMerged("rx1", 1));
         Conn second = t.Dial("127.0.0.4", "rx1");
         EXPECT_TRUE(first.WaitPeerClosed());
         ASSERT_TRUE(second.Send(t.Frames(1)));
         ASSERT_TRUE(t.WaitMerged("rx1", 2));
       }},
      {"connections beyond the limit are refused until one ends", [](HubRig& t) { t.options_.maxConnections = 2; },
       [](HubRig& t) {
         Conn a = t.Dial("127.0.0.5");
         Conn b = t.Dial("127.0.0.6");
         ASSERT_TRUE(a.Send(t.Frames(1)) && b.Send(t.Frames(1)));
         ASSERT_TRUE(t.WaitMerged("feeder-127.0.0.5", 1) && t.WaitMerged("feeder-127.0.0.6", 1));
         Conn c = t.Dial("127.0.0.7");
         EXPECT_TRUE(c.WaitPeerClosed());
         ASSERT_TRUE(Eventually([&] { return t.Listener("shared").refusedLimit == 1; }));
         // The gate refuses before routing, so the third address gets no source either.
         EXPECT_FALSE(t.Find("feeder-127.0.0.7"));
         a.Close();
         ASSERT_TRUE(t.WaitActive("feeder-127.0.0.5", false));
         // The freed connection is taken at once by the next feeder, a known one.
         Conn d = t.Dial("127.0.0.6");
         ASSERT_TRUE(d.Send(t.Frames(1)));
         ASSERT_TRUE(t.WaitMerged("feeder-127.0.0.6", 2));
         EXPECT_TRUE(b.WaitPeerClosed()) << "replaced";
       }},
      {"a connection silent for the idle limit is closed",
       [](HubRig& t) {
         t.Configure("rx1", "", true);
         t.options_.idleLimit = 200ms;
       },
       [](HubRig& t) {
         Conn c = t.Dial("127.0.0.1", "rx1");
         ASSERT_TRUE(c.Send(t.Frames(1)));
         ASSERT_TRUE(t.WaitMerged("rx1", 1));
         EXPECT_TRUE(c.WaitPeerClosed());
         ASSERT_TRUE(t.lines_.WaitFor("Feeder disconnected from 127.0.0.1:"));
         bool idleLine = false;
         for (const std::string& l : t.lines_.Texts()) idleLine |= l.find("no data for 0s") != std::string::npos;
         EXPECT_TRUE(idleLine);
         EXPECT_TRUE(t.WaitActive("rx1", false));
         // A new connection is served again.
         Conn again = t.Dial("127.0.0.1", "rx1");
         ASSERT_TRUE(again.Send(t.Frames(1)));
         ASSERT_TRUE(t.WaitMerged("rx1", 2));
       }},
  };
  for (const HubCase& c : cases) {
    SCOPED_TRACE(c.name);
    HubRig t;
    c.configure(t);
    t.StartHub();
    c.run(t);
  }
}

TEST(FeederHubTest, BadInputCostsOnlyItsConnection) {
  HubRig t;
  t.StartHub();
  Conn good = t.Dial("127.0.0.2");
  ASSERT_TRUE(good.Send(t.Frames(1)));
  ASSERT_TRUE(t.WaitMerged("feeder-127.0.0.2", 1));

  // Garbage: random bytes with frame markers among them.
  Conn garbage = t.Dial("127.0.0.3");
  // A fixed seed gives the same junk at each run; about one byte in seven is forced to 0x1A.
  std::mt19937 rng(7);
  std::vector<uint8_t> junk(64 * 1024);
  for (uint8_t& b : junk) b = static_cast<uint8_t>(rng() % 7 == 0 ? 0x1A : rng());
  garbage.Send(junk);
  // A cut stream: half a frame and a reset.
  Conn cut = t.Dial("127.0.0.4");
  std::vector<uint8_t> half = t.Frames(2);
  // Dropping 9 bytes leaves the first frame whole and the second broken off.
  half.resize(half.size() - 9);
  ASSERT_TRUE(cut.Send(half));
  cut.Reset();
  // A flood: as fast as the socket takes it, on a thread of its own.
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    Conn f = t.Dial("127.0.0.5");
    const std::vector<uint8_t> burst = t.Frames(2000);
    // Ends when the flag is cleared or a send fails; the connection goes out of scope with the
    // thread.
    while (flooding.load() && f.Send(burst)) {
    }
  });

  // The good feeder's frames all arrive meanwhile.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(good.Send(t.Frames(5)));
    // Before round i, 1 + 5 * i frames were sent, so 2 + 5 * i needs one of this round's: 7 for i
    // = 1, after 6 earlier ones.
    ASSERT_TRUE(t.WaitMerged("feeder-127.0.0.2", 2 + 5 * i)) << i;
  }
  // 10000 is five full bursts of 2000.
  ASSERT_TRUE(t.WaitMerged("feeder-127.0.0.5", 10000)) << "the flood is read too";
  flooding = false;
  flood.join();
  ASSERT_TRUE(t.lines_.WaitFor("Feeder disconnected from 127.0.0.4:"));
  EXPECT_TRUE(t.Find("feeder-127.0.0.2")->Active);
  // 1 frame at the start and 20 rounds of 5.
  EXPECT_EQ(t.Find("feeder-127.0.0.2")->Messages, 101);
  // Only the cut stream ended on its own; the good feeder never disconnected.
  EXPECT_EQ(t.lines_.Count("Feeder disconnected from 127.0.0.2:"), 0u);
}

TEST(FeederHubTest, StopWithFeedersConnectedReturnsAtOnce) {
  HubRig t;
  t.Configure("rx1", "", true);
  t.StartHub();
  std::vector<Conn> conns;
  conns.push_back(t.Dial("127.0.0.1", "rx1"));
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) conns.push_back(t.Dial(from));
  for (Conn& c : conns) ASSERT_TRUE(c.Send(t.Frames(1)));
  // One on rx1's port and three on the shared one; waiting for all 4 lines makes Stop meet
  // attached connections.
  ASSERT_TRUE(Eventually([&] { return t.lines_.Count("Feeder connected from") == 4; }));
  // The rig's destructor calls Stop again, so a repeated stop is covered as well.
  t.ExpectStopReturns();
  for (Conn& c : conns) EXPECT_TRUE(c.WaitPeerClosed());
  // A connection after the stop finds the port closed.
  EXPECT_EQ(corvane::testing::ConnectLoopbackFrom("127.0.0.1", t.hub_->SharedPort()), -1);
}

}  // namespace
}  // namespace corvane::client
