// The parser against the real recordings and their frame-by-frame text twins.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/beast/parser.h"
#include "internal/beast/stream.h"

namespace corvane::beast {
namespace {

// Each .beast file has a twin with one line per frame, x.beast beside x.frames.txt, and the two
// are walked in step.
TEST(RealDataTest, EveryRecordingMatchesItsFrameList) {
  const std::filesystem::path dir = CORVANE_REAL_DATA;
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no real data at " << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".beast") continue;
    auto text_path = entry.path();
    text_path.replace_extension(".frames.txt");
    std::ifstream text(text_path);
    ASSERT_TRUE(text) << text_path;
    auto file = FileStream::Open(entry.path().string());
    ASSERT_TRUE(file) << file.error().message();
    Parser parser(**file, "test", ReaderMode::kServer);
    std::string line;
    int frames = 0;
    // The text drives the loop. A recording with too few frames fails inside it; one with too many
    // fails at the read after it, which must give the end of the stream and not another frame.
    while (std::getline(text, line)) {
      auto msg = parser.ReadMessage();
      ASSERT_TRUE(msg) << entry.path() << " frame " << frames << ": " << msg.error().message();
      std::string data;
      for (uint8_t b : msg->Data) data += fmt::format("{:02X}", b);
      ASSERT_EQ(fmt::format("{} {:012X} {:02X} {}", char(msg->Type), msg->Timestamp, msg->Signal, data), line)
          << entry.path() << " frame " << frames;
      ++frames;
    }
    auto end = parser.ReadMessage();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), common::ErrorKind::kEndOfStream) << entry.path();
    EXPECT_GT(frames, 0);
    ++files;
  }
  // A directory that exists but lacks recordings would otherwise pass without comparing anything;
  // only a missing directory skips the test.
  EXPECT_GE(files, 7);
}

// As the client's reader takes them: the frames whole in a large buffer at
// once, the rest one by one.
TEST(RealDataTest, BufferedFramesMatchTheFrameList) {
  const std::filesystem::path dir = CORVANE_REAL_DATA;
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no real data at " << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".beast") continue;
    auto text_path = entry.path();
    text_path.replace_extension(".frames.txt");
    std::ifstream text(text_path);
    ASSERT_TRUE(text) << text_path;
    auto file = FileStream::Open(entry.path().string());
    ASSERT_TRUE(file) << file.error().message();
    Parser parser(**file, "test", ReaderMode::kServer, 64 * 1024);
    std::vector<Message> batch;
    size_t next = 0;  // the batch's next frame
    size_t buffered = 0;
    auto nextFrame = [&]() -> common::Result<Message> {
      if (next == batch.size()) {
        batch.clear();
        next = 0;
        buffered += parser.ReadBufferedFrames(batch, 1024);
        if (batch.empty()) return parser.ReadMessage();
      }
      return batch[next++];
    };
    std::string line;
    int frames = 0;
    while (std::getline(text, line)) {
      auto msg = nextFrame();
      ASSERT_TRUE(msg) << entry.path() << " frame " << frames << ": " << msg.error().message();
      std::string data;
      for (uint8_t b : msg->Data) data += fmt::format("{:02X}", b);
      ASSERT_EQ(fmt::format("{} {:012X} {:02X} {}", char(msg->Type), msg->Timestamp, msg->Signal, data), line)
          << entry.path() << " frame " << frames;
      ++frames;
    }
    auto end = nextFrame();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), common::ErrorKind::kEndOfStream) << entry.path();
    EXPECT_GT(buffered, 0u) << entry.path();
    ++files;
  }
  EXPECT_GE(files, 7);
}

}  // namespace
}  // namespace corvane::beast
