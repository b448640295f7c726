// The WebSocket push's counters, seen on a running server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "assets/static.h"
#include "internal/merger/merger.h"
#include "internal/server/server.h"
#include "tests/support/eventually.h"
#include "tests/support/ws_test_client.h"

namespace corvane::server {
namespace {

using namespace std::chrono_literals;
using testing::WsTestClient;

using corvane::testing::Eventually;

// Runs a real server with two clients, one that never reads and one that does, and checks that
// only the first is dropped as slow.
TEST(WebSocketMetricsTest, ClientsPushesAndASlowDropAreCounted) {
  auto merger = merger::NewMerger();
  auto rx = std::make_shared<merger::SourceConfig>();
  rx->ID = "rx1";
  merger->AddSource(*rx);
  // Updates of a few MB: a client that reads nothing is full at once.
  const common::Time now = common::Time::Now();
  for (int p = 0; p < 500; ++p) {
    for (int n = 0; n < 20; ++n) {
      modes::Aircraft a;
      a.ICAO24 = 0x400000 + n;
      a.Latitude = 51 + n * 0.01 + p * 1e-4;
      a.Longitude = -1 + p * 1e-4;
      a.Altitude = 35000;
      merger->UpdateAircraft("rx1", a, -20, now);
    }
  }
  auto server = NewServer(0, *merger, assets::Static, {51.5, -0.1, "Test"});
  // Start occupies its own thread until Stop, so the test can act as a client meanwhile.
  auto task = std::async(std::launch::async, [&] { return server->Start(); });
  const uint16_t port = server->WaitListening(10s);
  ASSERT_NE(port, 0);
  const WebSocketMetrics& ws = server->metrics().websocket;

  {
    WsTestClient stuck, reader;
    // The small receive buffer and the lack of reads make the server's output to this client back
    // up quickly.
    ASSERT_TRUE(stuck.Connect(port, {}, "", /*receive_buffer=*/4096));
    ASSERT_TRUE(reader.Connect(port));
    ASSERT_TRUE(Eventually([&] { return ws.clients.load() == 2; }));
    EXPECT_EQ(ws.accepted.load(), 2u);
    // Each Next waits for a message, which paces the loop; after 40 messages without a drop the
    // check below fails.
    for (int i = 0; i < 40 && ws.droppedSlow.load() == 0; ++i) ASSERT_TRUE(reader.Next());
    EXPECT_EQ(ws.droppedSlow.load(), 1u);
    EXPECT_TRUE(Eventually([&] { return ws.clients.load() == 1; }));
    EXPECT_GE(ws.pushes.load(), 1u);
    EXPECT_GT(ws.pushNanos.load(), 0u);
    EXPECT_GT(ws.lastPushBytes.load(), 1000000u);
    // The average push must reach half the last one, which tolerates varying sizes: 3 pushes with
    // a last of 2,000,000 bytes need 3,000,000 in total.
    EXPECT_GE(ws.pushBytes.load(), ws.lastPushBytes.load() * ws.pushes.load() / 2);
    EXPECT_TRUE(reader.Close());
  }
  EXPECT_TRUE(Eventually([&] { return ws.clients.load() == 0; }));
  EXPECT_EQ(ws.droppedSlow.load(), 1u);  // a clean close is no slow drop
  // Start returns after Stop, and get waits for that before the server and merger are destroyed.
  server->Stop();
  task.get();
}

}  // namespace
}  // namespace corvane::server
