/*
 * Runs one side of the queue on a second thread to check order under back-pressure and that a stop
 * ends either side's wait. Timestamps serve as sequence numbers, so a lost, doubled or misplaced
 * frame shows up as a gap.
 */
#include "internal/client/frame_queue.h"

#include <gtest/gtest.h>

#include <future>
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

}  // namespace
}  // namespace corvane::client
