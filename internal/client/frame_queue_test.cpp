#include "internal/client/frame_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/test_receiver.h"

namespace corvane::client {
namespace {

using namespace corvane::client::testing;

std::vector<beast::Message> Frames(uint64_t first, size_t n) {
  std::vector<beast::Message> out(n);
  for (size_t i = 0; i < n; ++i) out[i].Timestamp = first + i;
  return out;
}

// Four batches of 25 carry timestamps 0 to 99 through room for 10, so every push has to wait for
// the popping side at least twice.
TEST(FrameQueueTest, KeepsOrderAcrossBatchesLargerThanItsCapacity) {
  FrameQueue q(10);
  auto pusher = std::async(std::launch::async, [&] {
    for (uint64_t first = 0; first < 100; first += 25) {
      auto batch = Frames(first, 25);
      if (!q.PushAll(batch, {})) return false;
      if (!batch.empty()) return false;
    }
    return true;
  });
  std::vector<uint64_t> seen;
  std::vector<beast::Message> out;
  while (seen.size() < 100) {
    ASSERT_TRUE(q.PopAll(out, {}));
    ASSERT_LE(out.size(), q.capacity());
    for (const auto& m : out) seen.push_back(m.Timestamp);
  }
  EXPECT_TRUE(pusher.get());
  for (uint64_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(q.size(), 0u);
}

TEST(FrameQueueTest, StopEndsAPushIntoAFullQueue) {
  FrameQueue q(4);
  std::stop_source stop;
  auto pusher = std::async(std::launch::async, [&] {
    auto batch = Frames(0, 10);
    return q.PushAll(batch, stop.get_token());
  });
  ASSERT_TRUE(Eventually([&] { return q.size() == 4; }));  // full, the rest waits
  stop.request_stop();
  ASSERT_EQ(pusher.wait_for(kEventBound), std::future_status::ready);
  EXPECT_FALSE(pusher.get());
  // The four frames that fitted stay queued; the other six went with the batch.
  EXPECT_EQ(q.size(), 4u);
}

TEST(FrameQueueTest, StopEndsAPopFromAnEmptyQueue) {
  FrameQueue q(4);
  std::stop_source stop;
  auto popper = std::async(std::launch::async, [&] {
    std::vector<beast::Message> out;
    return q.PopAll(out, stop.get_token());
  });
  // The stop may land before the popper sleeps or during its wait; PopAll returns false either
  // way.
  stop.request_stop();
  ASSERT_EQ(popper.wait_for(kEventBound), std::future_status::ready);
  EXPECT_FALSE(popper.get());
}

// What a queue's consumer was given, and on which thread.
struct Consumed {
  std::mutex mu;
  std::vector<uint64_t> timestamps;
  std::vector<std::thread::id> threads;
  std::vector<uint64_t> Timestamps() {
    std::lock_guard lock(mu);
    return timestamps;
  }
};

TEST(FrameQueueTest, ConsumerRunsOnThePushersThreadWhileIdle) {
  Consumed seen;
  FrameQueue q(10, [&](std::vector<beast::Message>& batch, const std::stop_token&) {
    std::lock_guard lock(seen.mu);
    for (const auto& m : batch) seen.timestamps.push_back(m.Timestamp);
    seen.threads.push_back(std::this_thread::get_id());
    return true;
  });
  for (uint64_t first = 0; first < 60; first += 20) {  // batches larger than the capacity too
    auto batch = Frames(first, 20);
    ASSERT_TRUE(q.PushAll(batch, {}));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(q.size(), 0u);
  }
  std::vector<uint64_t> want(60);
  for (uint64_t i = 0; i < want.size(); ++i) want[i] = i;
  EXPECT_EQ(seen.Timestamps(), want);
  ASSERT_EQ(seen.threads.size(), 3u);
  for (auto id : seen.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// While a pusher consumes its batch, or the processor works on popped frames,
// later batches are queued; every frame is consumed once, in push order.
TEST(FrameQueueTest, BatchesWaitBehindTheOneInWorkAndKeepTheirOrder) {
  Consumed seen;
  std::mutex gate;  // held: the consumer waits
  std::unique_lock hold(gate);
  std::atomic<int> consuming{0};
  FrameQueue q(100, [&](std::vector<beast::Message>& batch, const std::stop_token&) {
    ++consuming;
    std::lock_guard wait(gate);
    std::lock_guard lock(seen.mu);
    for (const auto& m : batch) seen.timestamps.push_back(m.Timestamp);
    return true;
  });
  // The first batch is consumed by its pusher, which then waits at the gate.
  auto first = std::async(std::launch::async, [&] {
    auto batch = Frames(0, 5);
    return q.PushAll(batch, {});
  });
  ASSERT_TRUE(Eventually([&] { return consuming == 1; }));
  // A processor: pops and holds what it popped until told to go on.
  std::atomic<int> pops{0};
  std::atomic<int> release{0};
  std::stop_source end;  // frees every thread if the test fails early
  auto processor = std::async(std::launch::async, [&] {
    std::vector<beast::Message> out;
    while (pops < 2) {
      if (!q.PopAll(out, end.get_token())) return false;
      {
        std::lock_guard lock(seen.mu);
        for (const auto& m : out) seen.timestamps.push_back(m.Timestamp);
      }
      ++pops;
      while (release < pops && !end.stop_requested()) std::this_thread::yield();
    }
    return true;
  });
  struct AtExit {
    std::function<void()> f;
    ~AtExit() { f(); }
  } at_exit{[&] {
    if (hold.owns_lock()) hold.unlock();
    end.request_stop();
  }};
  auto second = Frames(5, 5);
  ASSERT_TRUE(q.PushAll(second, {}));  // queued: a batch is being consumed
  EXPECT_EQ(q.size(), 5u);
  EXPECT_EQ(pops, 0);  // the processor waits for the consumer to finish
  hold.unlock();
  ASSERT_EQ(first.wait_for(kEventBound), std::future_status::ready);
  EXPECT_TRUE(first.get());
  ASSERT_TRUE(Eventually([&] { return pops == 1; }));
  auto third = Frames(10, 5);
  ASSERT_TRUE(q.PushAll(third, {}));  // queued: the popped frames are in work
  EXPECT_EQ(q.size(), 5u);
  release = 1;
  ASSERT_TRUE(Eventually([&] { return pops == 2; }));
  release = 2;
  ASSERT_EQ(processor.wait_for(kEventBound), std::future_status::ready);
  EXPECT_TRUE(processor.get());
  EXPECT_EQ(consuming, 1);
  std::vector<uint64_t> want(15);
  for (uint64_t i = 0; i < want.size(); ++i) want[i] = i;
  EXPECT_EQ(seen.Timestamps(), want);
}

TEST(FrameQueueTest, StopEndsAConsumingPush) {
  std::stop_source stop;
  FrameQueue q(4, [&](std::vector<beast::Message>&, const std::stop_token& s) { return !s.stop_requested(); });
  auto batch = Frames(0, 3);
  EXPECT_TRUE(q.PushAll(batch, stop.get_token()));
  stop.request_stop();
  batch = Frames(3, 3);
  EXPECT_FALSE(q.PushAll(batch, stop.get_token()));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace corvane::client
