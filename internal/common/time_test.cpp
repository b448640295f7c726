/*
 * Checks duration text, spans between readings and the bounded queue, whose waits must end on a
 * stop request.
 */
#include "internal/common/time.h"

#include <gtest/gtest.h>

#include "internal/common/bounded_queue.h"

#include <thread>

namespace corvane::common {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, CompactDuration) {
  struct {
    Duration d;
    const char* text;
  } cases[] = {
      {0s, "0s"},
      {400ms, "0s"},
      {500ms, "1s"},
      {42s, "42s"},
      {65s, "1m5s"},
      {3600s, "1h0m0s"},
      {26h + 3min + 4s, "26h3m4s"},
      {2500ms, "3s"},
      {59min + 59s + 600ms, "1h0m0s"},
  };
  // The last row carries through both units: 3599.6 s rounds to 3600 before it is split.
  for (auto c : cases) EXPECT_EQ(FormatCompactDuration(c.d), c.text) << c.d.count();
}

TEST(TimeTest, SinceUsesTheSteadyReading) {
  Time a = Time::Now();
  Time b = a;
  b.wall -= 1h;  // a wall-clock step back changes nothing
  b.steady += 1500ms;
  EXPECT_EQ(b.Since(a), 1500ms);
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_FALSE(a.IsZero());
}

TEST(BoundedQueueTest, FifoCapacityAndClose) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(*q.Pop(), 1);
  q.Close();
  EXPECT_FALSE(q.Push(4));
  EXPECT_EQ(*q.Pop(), 2) << "close drains what is left";
  EXPECT_FALSE(q.Pop());
}

TEST(BoundedQueueTest, StopEndsBlockedWaits) {
  BoundedQueue<int> q(1);
  std::stop_source stop;
  std::thread popper([&] { EXPECT_FALSE(q.Pop(stop.get_token())); });
  std::thread sleeper([&] { EXPECT_FALSE(SleepFor(1h, stop.get_token())); });
  // Makes it likely, though not certain, that both threads are waiting when the stop arrives.
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  // Both threads refer to q or stop, so they must end before these are destroyed.
  popper.join();
  sleeper.join();
  // A default token can never be stopped, so this sleep runs out and reports true.
  EXPECT_TRUE(SleepFor(1ms, std::stop_token{}));
}

}  // namespace
}  // namespace corvane::common
