// The frame of the outputs' slow-consumer tests: two Beast receivers on
// 127.0.0.1 feeding real clients, one merger and the output under test, and
// rounds played until a consumer that stopped reading has been dropped while
// one that keeps up goes on. Header-only: only the output tests use it, and
// they link the client and merger libraries it needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/client/beast_client.h"
#include "internal/merger/merger.h"
#include "tests/support/loopback.h"
#include "tests/support/test_receiver.h"

namespace corvane::testing {

// A way for an output to drop a consumer that stops reading.
struct DropCase {
  const char* name;
  size_t max_queued_bytes;
  std::chrono::milliseconds write_timeout;
};

// Its queue outgrows the bound long before any write times out, or the
// other way round.
inline auto DropCases() {
  using namespace std::chrono_literals;
  return ::testing::Values(DropCase{"QueueOverflow", 64 << 10, 60s}, DropCase{"WriteTimeout", 64 << 20, 300ms});
}
inline std::string DropCaseName(const ::testing::TestParamInfo<DropCase>& info) { return info.param.name; }
inline void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

// Receivers "a" and "b", each with a client that merges into one merger and
// hands its frames to the output under test. A receiver's tag (0xA0, 0xB0)
// is the top byte of the addresses it sends, so what comes out can be split
// by receiver again.
class TwoReceivers {
 public:
  struct Feed {
    uint8_t tag = 0;
    client::testing::Listener rx;
    std::unique_ptr<client::BeastClient> client;
    client::testing::Conn conn;
  };

  TwoReceivers() : merger_(merger::NewMerger()) {}
  ~TwoReceivers() { Stop(); }

  // Starts both clients; `wire` points a client's options at the output.
  ::testing::AssertionResult Start(const std::function<void(client::ClientOptions&)>& wire) {
    for (uint8_t tag : {uint8_t{0xA0}, uint8_t{0xB0}}) {
      auto f = std::make_unique<Feed>();
      f->tag = tag;
      auto source = std::make_shared<merger::SourceConfig>();
      source->ID = tag == 0xA0 ? "a" : "b";
      source->Host = "127.0.0.1";
      source->Port = f->rx.port();
      merger_->AddSource(*source);
      client::ClientOptions o;
      o.console = console_.console();
      wire(o);
      f->client = client::NewBeastClient(source, *merger_, o);
      f->client->Start();
      f->conn = client::testing::Conn(f->rx.Accept());
      if (!f->conn.ok()) return ::testing::AssertionFailure() << "receiver " << source->ID << " was never dialled";
      feeds_.push_back(std::move(f));
    }
    return ::testing::AssertionSuccess();
  }

  // Both receivers send their round at once, from a thread each.
  void Send(const std::function<std::vector<uint8_t>(uint8_t tag)>& round) {
    std::vector<std::thread> senders;
    for (auto& f : feeds_) {
      senders.emplace_back([&f, bytes = round(f->tag)] { EXPECT_TRUE(f->conn.Send(bytes)); });
    }
    for (auto& t : senders) t.join();
  }

  void Stop() {
    for (auto& f : feeds_) f->client->Stop();
  }

 private:
  client::testing::Lines console_;  // outlives the clients
  std::unique_ptr<merger::Merger> merger_;
  std::vector<std::unique_ptr<Feed>> feeds_;
};

// Plays rounds paced by the consumer that keeps up (`play(round)` is false
// when it did not get the whole round) until the output has dropped the
// stalled one, then five more; the staller then sees its stream end.
// `dropped()` and `clients()` read the output's counters.
inline void PlayUntilTheStallerIsDropped(const std::function<bool(int)>& play, const std::function<uint64_t()>& dropped,
                                         const std::function<size_t()>& clients, int staller) {
  int round = 0;
  for (; round < 30; ++round) ASSERT_TRUE(play(round)) << "round " << round;
  ASSERT_TRUE(Eventually([&] { return dropped() == 1; }));
  // The drop is counted before the session is gone from the client count.
  EXPECT_TRUE(Eventually([&] { return clients() == 1; }));
  for (int i = 0; i < 5; ++i, ++round) ASSERT_TRUE(play(round)) << "round " << round;
  EXPECT_TRUE(SeesEndOfStream(staller, kEventBound));
}

}  // namespace corvane::testing
