#include "internal/client/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "internal/beast/stream.h"
#include "tests/support/test_receiver.h"
#include "tests/support/beast_writer.h"

namespace corvane::client {
namespace {

using common::Error;
using common::ErrorKind;
using namespace corvane::client::testing;
using corvane::testing::Append;

// Frames point at their source's name: it outlives them.
const std::string kSourceID = "rx1";

// Frame i carries timestamp i, which the tests compare with its position in the output.
std::vector<uint8_t> LongFrames(int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) Append(out, LongFrame(kIdent4840D6, 0x40, i));
  return out;
}

// The size is checked first because PopAll would wait for ever on an empty queue with a token that
// never stops. Use it only once the reader has ended, or frames still on their way are missed.
std::vector<beast::Message> Drain(FrameQueue& q) {
  std::vector<beast::Message> all, out;
  while (q.size() > 0 && q.PopAll(out, {})) all.insert(all.end(), out.begin(), out.end());
  return all;
}

// One way for a stream to end after 300 good frames, and the report that should follow it.
struct EndCase {
  const char* name;
  std::vector<uint8_t> tail;  // bytes after the good frames
  Error end;                  // how the stream ends (none: end of stream)
  std::string report;         // the error reported, "" for none
};

class ReadFramesEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(ReadFramesEndTest, HandsOverEveryFrameThenReportsOrNot) {
  const EndCase& c = GetParam();
  std::vector<uint8_t> bytes = LongFrames(300);
  Append(bytes, c.tail);
  beast::MemoryStream stream(bytes, c.end, /*max_chunk=*/1000);
  // The reader runs on the test's own thread and nobody pops until it returns, so the queue must
  // hold all 300 frames; a smaller one would block the test for ever.
  FrameQueue frames(1000);
  common::BoundedQueue<Error> errors(10);
  ReadFrames(stream, kSourceID, frames, errors, {});

  std::vector<beast::Message> got = Drain(frames);
  ASSERT_EQ(got.size(), 300u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Timestamp, i);
    EXPECT_EQ(got[i].SourceID(), "rx1");
  }
  auto err = errors.TryPop();
  if (c.report.empty()) {
    EXPECT_FALSE(err.has_value()) << err->message();
  } else {
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), c.report);
    // The first error ends the reader, so there is never a second report.
    EXPECT_FALSE(errors.TryPop().has_value());
  }
}

// The last two cases fail through their bytes, not the stream's own error. In CutShort the stream
// ends three bytes into a frame's content, which is reported, whereas an end between frames is
// silent.
INSTANTIATE_TEST_SUITE_P(
    Streams, ReadFramesEndTest,
    ::testing::Values(
        EndCase{"EndOfStream", {}, {}, ""},
        EndCase{"ClosedConnection", {}, Error::New("use of closed network connection", ErrorKind::kClosedPipe), ""},
        EndCase{"Reset",
                {},
                Error::New("read: Connection reset by peer", ErrorKind::kConnectionReset),
                "parser error from rx1: read: Connection reset by peer"},
        EndCase{"UnknownType", {0x1A, 0x35, 0x00}, {}, "parser error from rx1: unknown message type: 0x35"},
        EndCase{"CutShort", {0x1A, 0x33, 0x00, 0x00, 0x00}, {}, "parser error from rx1: unexpected EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

// The report puts a prefix before the message, but the kind of the wrapped error can still be
// asked for with Is.
TEST(ReadFramesTest, ReportKeepsTheReadErrorReachable) {
  beast::MemoryStream stream(LongFrames(1), Error::New("read: Connection reset by peer", ErrorKind::kConnectionReset));
  FrameQueue frames(10);
  common::BoundedQueue<Error> errors(10);
  ReadFrames(stream, kSourceID, frames, errors, {});
  auto err = errors.TryPop();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrorKind::kConnectionReset));
}

// A stream that gives one chunk and then blocks until released, as a socket
// does when the receiver has nothing more to send.
class PausingStream final : public beast::ByteStream {
 public:
  explicit PausingStream(std::vector<uint8_t> first) : first_(std::move(first)) {}
  common::Result<size_t> Read(uint8_t* buf, size_t n) override {
    if (!sent_) {
      sent_ = true;
      // Whatever does not fit into the first read is never delivered, so the first chunk must be
      // smaller than the reader's request of 64 KiB.
      n = std::min(n, first_.size());
      std::copy_n(first_.begin(), n, buf);
      return n;
    }
    std::unique_lock lock(mu_);
    // The wait has a limit, so the reader ends even if Release is never called.
    cv_.wait_for(lock, kEventBound, [&] { return released_; });
    return Error::EndOfStream();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::vector<uint8_t> first_;
  // Used by the reading thread alone, so it needs no lock, unlike released_, which Release sets
  // from the test's thread.
  bool sent_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(ReadFramesTest, FramesAreHandedOverBeforeTheReaderBlocks) {
  PausingStream stream(LongFrames(20));  // 20 frames fit in one read
  FrameQueue frames(1000);
  common::BoundedQueue<Error> errors(10);
  auto reader = std::async(std::launch::async, [&] { ReadFrames(stream, kSourceID, frames, errors, {}); });
  // While the reader sits in its second read, all 20 frames are queued.
  EXPECT_TRUE(Eventually([&] { return frames.size() == 20; }));
  // The check above is an EXPECT, so the reader is released even when it fails.
  stream.Release();
  ASSERT_EQ(reader.wait_for(kEventBound), std::future_status::ready);
  EXPECT_EQ(Drain(frames).size(), 20u);
}

// A stream that notes how many bytes each read asks for.
class AskingStream final : public beast::ByteStream {
 public:
  explicit AskingStream(std::vector<uint8_t> bytes) : inner_(std::move(bytes)) {}
  common::Result<size_t> Read(uint8_t* buf, size_t n) override {
    asked.push_back(n);
    return inner_.Read(buf, n);
  }
  std::vector<size_t> asked;

 private:
  beast::MemoryStream inner_;
};

struct SizingCase {
  const char* name;
  int longUntil;  // long batches asked for until this many frames are in; -1: never asked
  size_t firstRead, lastRead;
  size_t firstBatch, lateBatch;  // the first batch, and the longest from frame 30,000 on
};

class ReadFramesSizingTest : public ::testing::TestWithParam<SizingCase> {};

// Reads and batches are short unless the caller asks for long ones, and
// follow its answer from one hand-off to the next; every frame still goes
// over once, in order.
TEST_P(ReadFramesSizingTest, ReadsAndBatchesFollowTheAnswer) {
  const SizingCase& c = GetParam();
  constexpr int kFrames = 60000;  // about 1.4 MB, escapes included
  AskingStream stream(LongFrames(kFrames));
  std::vector<size_t> batches;
  size_t lateBatch = 0;
  int64_t next = 0;
  bool inOrder = true;
  FrameQueue frames(1000, [&](std::vector<beast::Message>& batch, const std::stop_token&) {
    batches.push_back(batch.size());
    if (next >= 30000) lateBatch = std::max(lateBatch, batch.size());
    for (const beast::Message& m : batch) inOrder = inOrder && m.Timestamp == static_cast<uint64_t>(next++);
    return true;
  });
  common::BoundedQueue<Error> errors(10);
  std::function<bool()> longBatches;
  if (c.longUntil >= 0) longBatches = [&] { return next < c.longUntil; };
  ReadFrames(stream, kSourceID, frames, errors, {}, longBatches);

  EXPECT_EQ(next, kFrames);
  EXPECT_TRUE(inOrder);
  EXPECT_FALSE(errors.TryPop().has_value());
  ASSERT_GE(batches.size(), 4u);
  ASSERT_GE(stream.asked.size(), 3u);
  EXPECT_EQ(stream.asked.front(), c.firstRead);
  EXPECT_EQ(stream.asked.back(), c.lastRead);
  EXPECT_EQ(batches.front(), c.firstBatch);
  EXPECT_EQ(lateBatch, c.lateBatch);
  for (size_t asked : stream.asked) EXPECT_LE(asked, kReadBytes * kLongFactor);
  for (size_t n : batches) EXPECT_LE(n, kBatchFrames * kLongFactor);
}

constexpr size_t kLongRead = kReadBytes * kLongFactor, kLongBatch = kBatchFrames * kLongFactor;
INSTANTIATE_TEST_SUITE_P(
    Answers, ReadFramesSizingTest,
    ::testing::Values(SizingCase{"NeverAsked", -1, kReadBytes, kReadBytes, kBatchFrames, kBatchFrames},
                      SizingCase{"AlwaysShort", 0, kReadBytes, kReadBytes, kBatchFrames, kBatchFrames},
                      SizingCase{"AlwaysLong", 1 << 30, kLongRead, kLongRead, kLongBatch, kLongBatch},
                      SizingCase{"LongThenShort", 20000, kLongRead, kReadBytes, kLongBatch, kBatchFrames}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadFramesTest, StopEndsAWaitOnAFullQueue) {
  beast::MemoryStream stream(LongFrames(100));
  FrameQueue frames(10);  // nobody takes from it
  common::BoundedQueue<Error> errors(10);
  std::stop_source stop;
  auto reader =
      std::async(std::launch::async, [&] { ReadFrames(stream, kSourceID, frames, errors, stop.get_token()); });
  ASSERT_TRUE(Eventually([&] { return frames.size() == 10; }));
  stop.request_stop();
  ASSERT_EQ(reader.wait_for(kEventBound), std::future_status::ready);
  // The stopped push makes the next read return kCanceled, which the reader treats as a silent
  // end.
  EXPECT_FALSE(errors.TryPop().has_value());  // a stop is no error
}

}  // namespace
}  // namespace corvane::client
