// The push of the real program: corvane fed a real recording over TCP on
// 127.0.0.1, a WebSocket client at /ws, shutdown with the client connected.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/loopback.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/raw_http.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tcp_server.h"
#include "tests/support/ws_test_client.h"

namespace corvane {
namespace {

using server::testing::WsTestClient;
using std::chrono::milliseconds;
namespace rawhttp = testing::rawhttp;

#ifndef CORVANE_BIN
#define CORVANE_BIN ""
#endif

using testing::Eventually;
using testing::Serving;

TEST(WebSocketCorvaneTest, PushesTheRecordedPictureAndShutsDownWithAClientConnected) {
  if (std::string(CORVANE_BIN).empty()) GTEST_SKIP() << "corvane is not built";
  const std::string recording = testing::ReadFile(std::string(CORVANE_REAL_DATA) + "/short_flights_2025.beast");
  ASSERT_FALSE(recording.empty());
  std::atomic<bool> done{false};
  // Sends the recording, then holds the connection until the test ends.
  testing::TcpServer receiver([&](int fd) {
    testing::SendAll(fd, reinterpret_cast<const uint8_t*>(recording.data()), recording.size());
    Eventually([&] { return done.load(); }, std::chrono::seconds(60));
  });
  // A failed assertion below ends the test at once: the receiver lets go too.
  struct Release {
    std::atomic<bool>& done;
    ~Release() { done = true; }
  } release{done};
  const uint16_t web = testing::FreePort();
  testing::Process p(CORVANE_BIN, {"-server", std::string(":") + std::to_string(web), "-sources",
                                   "rx:Roof:" + receiver.address() + ":51.5:-0.1"});
  ASSERT_TRUE(Serving(web)) << p.StderrSoFar();

  WsTestClient client;
  ASSERT_TRUE(client.Connect(web)) << client.error().message();
  std::optional<std::string> first = client.Next();
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, ::testing::StartsWith(R"({"type":"initial_data","timestamp":)"));
  EXPECT_EQ(first->back(), '\n');

  // Updates until one carries positioned aircraft from the recording.
  nlohmann::json update;
  for (int i = 0; i < 30; ++i) {
    std::optional<std::string> m = client.Next();
    ASSERT_TRUE(m) << client.error().message();
    update = nlohmann::json::parse(*m, nullptr, false);
    ASSERT_FALSE(update.is_discarded());
    ASSERT_EQ(update["type"], "aircraft_update");
    if (!update["data"]["aircraft"].empty()) break;
  }
  ASSERT_FALSE(update["data"]["aircraft"].empty());
  for (const auto& [key, plane] : update["data"]["aircraft"].items()) {
    EXPECT_THAT(key, ::testing::MatchesRegex("[0-9A-F]{6}"));
    EXPECT_EQ(plane["ICAO24"], key);
    EXPECT_NE(plane["Latitude"], 0);
    EXPECT_NE(plane["Longitude"], 0);
  }
  ASSERT_EQ(update["data"]["sources"].size(), 1u);
  EXPECT_EQ(update["data"]["sources"][0]["id"], "rx");
  EXPECT_GT(update["data"]["stats"]["total_messages"].get<int64_t>(), 0);

  // A foreign page is refused and logged.
  auto refused = rawhttp::Request(web, "GET", "/ws",
                                  {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Origin: http://evil.example"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_TRUE(p.WaitForOutput("WebSocket upgrade error: websocket: request origin not allowed", milliseconds(5000),
                              /*from_stderr=*/true));

  // The open connection does not hold the shutdown up.
  p.Signal(SIGTERM);
  testing::ProcessResult r = p.Wait(milliseconds(20000));
  done = true;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("Shutdown complete\n"));
  EXPECT_TRUE(client.WaitEnd());
}

}  // namespace
}  // namespace corvane
