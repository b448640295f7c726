#include "internal/beast/parser.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/beast/stream.h"

namespace corvane::beast {
namespace {

using common::Error;
using common::ErrorKind;

// Spaces may stand only between whole pairs: "1 A" would give the single byte 0x01. A lone last
// digit is dropped, as the loop needs two characters, and text that is not hex makes std::stoi
// throw.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// One outcome of ReadMessage as text: "T<type> ts=<hex> sig=<hex> <payload hex>" or "error: <text>".
std::string Describe(const common::Result<Message>& r) {
  if (!r) return "error: " + r.error().message();
  std::string data;
  for (uint8_t b : r->Data) data += fmt::format("{:02X}", b);
  return fmt::format("T{} ts={:012X} sig={:02X} {}", static_cast<char>(r->Type), r->Timestamp, r->Signal, data);
}

// All outcomes up to and including the first EndOfStream (or `most` outcomes).
std::vector<std::string> ReadAll(const std::vector<uint8_t>& bytes, ReaderMode mode, size_t chunk = SIZE_MAX,
                                 int most = 10) {
  // With the default chunk a read is bounded by the parser's buffer alone; a chunk of 1 forces a
  // refill before every byte.
  MemoryStream stream(bytes, {}, chunk);
  Parser parser(stream, "test", mode);
  std::vector<std::string> out;
  for (int i = 0; i < most; ++i) {
    auto r = parser.ReadMessage();
    out.push_back(Describe(r));
    // Other errors do not end the loop, so a test can see that the parser goes on with the next
    // frame after an unknown type. `most` bounds a run that never reaches the end.
    if (!r && r.error().kind() == ErrorKind::kEndOfStream) break;
  }
  return out;
}

// A frame is 0x1A, a type character, six timestamp bytes with the highest first, one signal byte
// and the payload. Here 33 is type '3' with 14 payload bytes, 23 bytes in all; kShort is type '2'
// with 7.
const std::string kLong = "1A 33 01 02 03 04 05 06 C8 8D 48 40 D6 20 2C C3 71 C3 2C E0 57 60 98";
const std::string kLongText = "T3 ts=010203040506 sig=C8 8D4840D6202CC371C32CE0576098";
const std::string kShort = "1A 32 00 00 00 00 00 01 10 5D 40 01 59 4B 0F BB";
const std::string kShortText = "T2 ts=000000000001 sig=10 5D4001594B0FBB";

// The same through ReadBufferedFrames as the client's reader uses it: the
// frames whole in the buffer (at most `max` at a time), then one ReadMessage.
std::vector<std::string> ReadAllBuffered(const std::vector<uint8_t>& bytes, ReaderMode mode, size_t chunk, size_t max,
                                         int most) {
  MemoryStream stream(bytes, {}, chunk);
  Parser parser(stream, "test", mode);
  std::vector<std::string> out;
  std::vector<Message> batch;
  while (static_cast<int>(out.size()) < most) {
    batch.clear();
    const size_t taken = parser.ReadBufferedFrames(batch, max);
    EXPECT_EQ(taken, batch.size());
    EXPECT_LE(batch.size(), max);
    for (const Message& m : batch) {
      EXPECT_EQ(m.SourceID(), "test");
      out.push_back(Describe(m));
    }
    auto r = parser.ReadMessage();
    out.push_back(Describe(r));
    if (!r && r.error().kind() == ErrorKind::kEndOfStream) break;
  }
  out.resize(std::min(out.size(), static_cast<size_t>(most)));
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::string> server;  // outcomes in server mode
  std::vector<std::string> dump;    // outcomes in dump mode; empty = same as server
};

TEST(ParserTest, Table) {
  const std::string eof = "error: EOF";
  // Inside a frame, the byte after a 0x1A decides what it means. A second 0x1A makes the pair one
  // data byte, a frame type ends the frame as cut, and a byte such as 5D leaves the 0x1A as data:
  // 05 1A 5D 40 01 59 4B 0F is signal 05 and seven payload bytes from 1A to 0F. The fields are
  // timestamp, signal and payload, so an end right after one of them is a plain EOF.
  const Case cases[] = {
      {"one long frame", kLong, {kLongText, eof}, {}},
      {"garbage before a frame", "00 FF 33 32 " + kLong, {kLongText, eof}, {}},
      {"short frame and mode A/C",
       kShort + " 1A 31 00 00 00 00 00 02 00 12 34",
       {kShortText, "T1 ts=000000000002 sig=00 1234", eof},
       {}},
      {"escaped byte in payload",
       "1A 33 00 00 00 00 00 00 01 8D 1A 1A 40 D6 20 2C C3 71 C3 2C E0 57 60 98",
       {"T3 ts=000000000000 sig=01 8D1A40D6202CC371C32CE0576098", eof},
       {}},
      {"escaped byte in timestamp and signal",
       "1A 32 1A 1A 00 00 00 00 1A 1A 1A 1A 5D 40 01 59 4B 0F BB",
       {"T2 ts=1A000000001A sig=1A 5D4001594B0FBB", eof},
       {}},
      {"lone 1A in payload stands for itself",
       "1A 32 00 00 00 00 00 00 05 1A 5D 40 01 59 4B 0F",
       {"T2 ts=000000000000 sig=05 1A5D4001594B0F", eof},
       {}},
      {"1A at the very end of the stream",
       "1A 32 00 00 00 00 00 00 05 5D 40 01 59 4B 0F 1A",
       {"T2 ts=000000000000 sig=05 5D4001594B0F1A", eof},
       {}},
      {"status frame between frames",
       kShort + " 1A 34 01 02 03 04 05 06 07 08 09 0A 0B " + kLong,
       {kShortText, kLongText, eof},
       {}},
      {"unknown type", "1A 35 " + kLong, {"error: unknown message type: 0x35", kLongText, eof}, {kLongText, eof}},
      {"doubled 1A read as a type",
       "1A 1A " + kShort,
       {"error: unknown message type: 0x1a", kShortText, eof},
       {kShortText, eof}},
      {"end at a field boundary (after type)", kShort + " 1A 33", {kShortText, eof}, {}},
      {"end after the timestamp", "1A 33 00 00 00 00 00 00", {eof}, {}},
      {"end after the signal", "1A 33 00 00 00 00 00 00 11", {eof}, {}},
      {"end inside the timestamp", "1A 33 00 00 00", {"error: unexpected EOF", eof}, {}},
      {"end inside the payload", "1A 33 00 00 00 00 00 00 11 8D 48", {"error: unexpected EOF", eof}, {}},
      {"no frame start at all", "00 01 02 03 33 32", {eof}, {}},
      // A frame cut short: the next frame start inside it ends it, and the
      // next frame comes whole.
      {"cut in the payload", "1A 33 00 00 00 00 00 00 11 8D 48 " + kLong, {kLongText, eof}, {}},
      {"cut in the timestamp", "1A 32 00 00 " + kShort, {kShortText, eof}, {}},
      {"cut right after the type", "1A 33 " + kLong, {kLongText, eof}, {}},
      {"cut after the signal", "1A 33 00 00 00 00 00 00 11 " + kShort, {kShortText, eof}, {}},
      {"cut before a status frame",
       "1A 33 00 00 00 1A 34 01 02 03 04 05 06 07 08 09 0A 0B " + kShort,
       {kShortText, eof},
       {}},
      {"cut before a Mode A/C frame",
       "1A 32 00 00 00 00 00 00 05 5D 1A 31 00 00 00 00 00 02 00 12 34",
       {"T1 ts=000000000002 sig=00 1234", eof},
       {}},
      {"two cut frames in a row", "1A 33 00 00 1A 32 00 00 00 00 00 00 05 5D 40 " + kLong, {kLongText, eof}, {}},
      {"an escaped 1A, then a cut", "1A 33 00 00 1A 1A 00 00 00 11 8D " + kShort, {kShortText, eof}, {}},
      {"empty stream", "", {eof}, {}},
  };
  for (const Case& c : cases) {
    const auto bytes = Hex(c.bytes);
    EXPECT_EQ(ReadAll(bytes, ReaderMode::kServer), c.server) << c.name;
    // An empty list is free to mean "as in server mode", because ReadAll gives at least one
    // outcome even for an empty stream.
    EXPECT_EQ(ReadAll(bytes, ReaderMode::kDump), c.dump.empty() ? c.server : c.dump) << c.name;
    // Reads split at every byte must give the same frames (buffer refills at any point).
    EXPECT_EQ(ReadAll(bytes, ReaderMode::kServer, 1), c.server) << c.name << " (1-byte reads)";
  }
}

// Streams of frames, escapes, cut frames, status frames and noise, read whole
// (most frames lie in the buffer: ReadBuffered takes them) and in small reads
// (every frame crosses a refill: the bytewise path takes them), give the same.
TEST(ParserTest, RandomStreamsReadAlikeInAnyChunks) {
  std::mt19937 rng(1919);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Bytes often 0x1A or a frame type, so escapes and cuts come up often.
  auto byte = [&]() -> uint8_t {
    switch (pick(8)) {
      case 0: return 0x1A;
      case 1: return static_cast<uint8_t>('1' + pick(5));
      default: return static_cast<uint8_t>(rng());
    }
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> bytes;
    while (bytes.size() < 3000) {
      const int what = pick(10);
      if (what == 0) {  // noise
        for (int i = pick(20); i > 0; --i) bytes.push_back(byte());
        continue;
      }
      const uint8_t type = what == 1 ? '4' : static_cast<uint8_t>('1' + pick(3));
      const size_t len = type == '1' ? 2 : type == '2' ? 7 : type == '3' ? 14 : 11;
      bytes.push_back(0x1A);
      bytes.push_back(type);
      // Sometimes cut short: the next frame's start comes inside this one.
      const size_t body = what == 2 ? static_cast<size_t>(pick(static_cast<int>(7 + len))) : 7 + len;
      for (size_t i = 0; i < body; ++i) {
        const uint8_t b = pick(3) == 0 ? byte() : static_cast<uint8_t>(rng());
        bytes.push_back(b);
        if (b == 0x1A) bytes.push_back(b);
      }
    }
    for (ReaderMode mode : {ReaderMode::kServer, ReaderMode::kDump}) {
      const auto whole = ReadAll(bytes, mode, SIZE_MAX, 100000);
      ASSERT_GT(whole.size(), 50u);
      for (size_t chunk : {size_t{1}, size_t{5}, size_t{23}}) {
        ASSERT_EQ(ReadAll(bytes, mode, chunk, 100000), whole) << "round " << round << " chunk " << chunk;
      }
      for (size_t chunk : {size_t{5}, size_t{23}, size_t{100}, SIZE_MAX}) {
        for (size_t max : {size_t{1}, size_t{3}, size_t{1024}}) {
          ASSERT_EQ(ReadAllBuffered(bytes, mode, chunk, max, 100000), whole)
              << "round " << round << " chunk " << chunk << " max " << max;
        }
      }
    }
  }
}

TEST(ParserTest, ReadBufferedTakesOnlyWholePlainFrames) {
  struct {
    const char* name;
    std::string bytes;
    bool taken;
  } cases[] = {
      {"long frame", kLong, true},
      {"short frame after noise", "00 33 " + kShort, true},
      {"escape in the payload", "1A 33 00 00 00 00 00 00 01 8D 1A 1A 40 D6 20 2C C3 71 C3 2C E0 57 60 98", false},
      {"status frame", "1A 34 01 02 03 04 05 06 07 08 09 0A 0B " + kLong, false},
      {"frame not whole yet", "1A 32 00 00 00 00 00 01 10 5D 40", false},
      {"no frame start", "00 01 02", false},
  };
  for (const auto& c : cases) {
    auto bytes = Hex(c.bytes);
    {
      // Nothing is buffered before the first read of the stream.
      MemoryStream stream(bytes);
      Parser parser(stream, "test", ReaderMode::kServer);
      Message out;
      EXPECT_FALSE(parser.ReadBuffered(out)) << c.name;
    }
    // Twice the bytes: after the first ReadMessage the second copy is buffered.
    bytes.insert(bytes.end(), bytes.begin(), bytes.end());
    // ReadMessage alone over the doubled bytes gives the expected outcomes: want[0] is the lead,
    // the rest is what must follow. For the frame that is not whole, the lead is already an error:
    // the second copy's start cuts the first copy, and the second ends inside its payload.
    const auto want = ReadAll(bytes, ReaderMode::kServer);
    MemoryStream stream(bytes);
    Parser parser(stream, "test", ReaderMode::kServer);
    auto lead = parser.ReadMessage();
    ASSERT_EQ(Describe(lead), want[0]) << c.name;
    Message out;
    ASSERT_EQ(parser.ReadBuffered(out), c.taken) << c.name;
    // The first expected outcome not yet matched; it moves on only when ReadBuffered gave a frame.
    size_t next = 1;
    if (c.taken) {
      EXPECT_EQ(Describe(out), want[next++]) << c.name;
      EXPECT_EQ(out.SourceID(), "test");
      // Both frames came in with one read of the stream, and a frame takes its time from that
      // read.
      EXPECT_EQ(out.ReceivedAt, lead->ReceivedAt) << c.name;
    }
    // Whatever ReadBuffered left, ReadMessage goes on with the same frames.
    for (; next < want.size(); ++next) EXPECT_EQ(Describe(parser.ReadMessage()), want[next]) << c.name;
  }
}

TEST(ParserTest, ReadBufferedFramesUndoesDoubledEscapesOnly) {
  struct {
    const char* name;
    std::string bytes;
    size_t taken;  // frames ReadBufferedFrames takes after the first one
  } cases[] = {
      {"long frame", kLong, 1},
      {"doubled escapes in timestamp, signal and payload",
       "1A 33 1A 1A 00 00 00 00 1A 1A 1A 1A 8D 1A 1A 40 D6 20 2C C3 71 C3 2C E0 57 60 1A 1A", 1},
      {"short frame with a doubled escape, then a long one",
       "1A 32 00 00 00 00 00 01 10 5D 1A 1A 01 59 4B 0F BB " + kLong, 3},
      {"lone escape that stands for itself", "1A 33 00 00 00 00 00 00 01 8D 1A 40 D6 20 2C C3 71 C3 2C E0 57 60 98", 0},
      {"frame cut by the next one",
       "1A 33 00 00 00 00 00 00 01 8D 48 40 1A 32 00 00 00 00 00 01 10 5D 40 01 59 4B 0F BB", 0},
      {"status frame first", "1A 34 01 02 03 04 05 06 07 08 09 0A 0B " + kLong, 0},
  };
  for (const auto& c : cases) {
    auto bytes = Hex(c.bytes);
    // Twice the bytes: after the first ReadMessage the second copy is buffered.
    bytes.insert(bytes.end(), bytes.begin(), bytes.end());
    const auto want = ReadAll(bytes, ReaderMode::kServer);
    MemoryStream stream(bytes);
    Parser parser(stream, "test", ReaderMode::kServer);
    std::vector<std::string> got;
    auto lead = parser.ReadMessage();
    got.push_back(Describe(lead));
    std::vector<Message> batch;
    ASSERT_EQ(parser.ReadBufferedFrames(batch, 16), c.taken) << c.name;
    for (const Message& m : batch) {
      EXPECT_EQ(m.ReceivedAt, lead->ReceivedAt) << c.name;
      got.push_back(Describe(m));
    }
    // Whatever it left, ReadMessage goes on with the same frames.
    while (got.size() < want.size()) got.push_back(Describe(parser.ReadMessage()));
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(ParserTest, MessageFields) {
  MemoryStream stream(Hex(kLong));
  Parser parser(stream, "roof");
  auto before = common::Time::Now();
  auto msg = parser.ReadMessage();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->SourceID(), "roof");
  EXPECT_GE(msg->ReceivedAt.steady, before.steady);
  // The address is payload bytes 1 to 3, after the leading 8D: 48 40 D6.
  EXPECT_EQ(*msg->GetICAO24(), 0x4840D6u);
}

TEST(MessageTest, GetICAO24) {
  Message m;
  m.Type = kTypeModeAC;
  m.Data = Payload(Hex("1234"));
  EXPECT_FALSE(m.GetICAO24());
  m.Type = kTypeModeSShort;
  // Three bytes are one short: the address ends at the fourth payload byte.
  m.Data = Payload(Hex("5D4001"));
  EXPECT_FALSE(m.GetICAO24()) << "fewer than 4 payload bytes";
  m.Data = Payload(Hex("5D4001594B0FBB"));
  EXPECT_EQ(*m.GetICAO24(), 0x400159u);
}

TEST(MessageTest, SignalLevelInDBFS) {
  struct {
    uint8_t byte;
    // Levels are 20 * log10(byte / 255), so 51 is a fifth of full scale and gives -13.979. Byte 0
    // has no logarithm and stands at -50, below byte 1. That pair is checked here, which is why
    // the loop below can start at 2.
    double dbfs;
  } cases[] = {{0, -50.0}, {255, 0.0}, {128, -5.987}, {51, -13.979}, {1, -48.131}};
  for (auto c : cases) {
    Message m;
    m.Signal = c.byte;
    EXPECT_NEAR(m.GetSignalStrength(), c.dbfs, 0.001) << int(c.byte);
  }
  // Stronger signals never read lower.
  for (int b = 2; b < 256; ++b) EXPECT_GT(Message::SignalLevel(b), Message::SignalLevel(b - 1));
}

TEST(MessageTest, SignalByteOfALevel) {
  for (int b = 0; b < 256; ++b) {
    const double level = Message::SignalLevel(static_cast<uint8_t>(b));
    // The way back must be exact for all 256 bytes, so a level that did not come from a byte can
    // be told apart.
    EXPECT_EQ(Message::SignalByte(level), std::optional<uint8_t>(static_cast<uint8_t>(b))) << b;
    // Only that very double: its neighbours are no byte's.
    EXPECT_EQ(Message::SignalByte(std::nextafter(level, 1.0)), std::nullopt) << b;
    EXPECT_EQ(Message::SignalByte(std::nextafter(level, -100.0)), std::nullopt) << b;
  }
  // -0.0 compares equal to 0.0, the level of byte 255, yet must give no byte, so comparing with ==
  // alone would not do. NaN equals nothing.
  for (double other : {-0.0, std::nan(""), -3.5, 1.0, -1e300}) EXPECT_EQ(Message::SignalByte(other), std::nullopt);
}

TEST(ParserTest, ParseStreamCleanEndReportsNothing) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 3; ++i) {
    auto f = Hex(kLong);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  MemoryStream stream(bytes);
  Parser parser(stream, "roof");
  common::BoundedQueue<Message> frames(10);
  common::BoundedQueue<Error> errors(10);
  // Called on the test's own thread: this returns only because three frames fit into a queue of
  // ten.
  parser.ParseStream(frames, errors);
  EXPECT_EQ(frames.size(), 3u);
  EXPECT_EQ(errors.size(), 0u);
}

TEST(ParserTest, ParseStreamReportsResetWithSource) {
  // The stream gives this error once its bytes are used up, so the frame before it must still be
  // delivered.
  MemoryStream stream(Hex(kLong), Error::New("read: Connection reset by peer", ErrorKind::kConnectionReset));
  Parser parser(stream, "roof");
  common::BoundedQueue<Message> frames(10);
  common::BoundedQueue<Error> errors(10);
  parser.ParseStream(frames, errors);
  EXPECT_EQ(frames.size(), 1u);
  auto err = errors.TryPop();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "parser error from roof: read: Connection reset by peer");
  EXPECT_TRUE(err->Is(ErrorKind::kConnectionReset)) << "inner error stays reachable";
  EXPECT_EQ(err->Unwrap().message(), "read: Connection reset by peer");
}

TEST(ParserTest, ParseStreamClosedPipeAndUnknownType) {
  {
    MemoryStream stream(Hex(kLong), Error::New("use of closed network connection", ErrorKind::kClosedPipe));
    Parser parser(stream, "roof");
    common::BoundedQueue<Message> frames(10);
    common::BoundedQueue<Error> errors(10);
    parser.ParseStream(frames, errors);
    EXPECT_EQ(errors.size(), 0u) << "closing our own end is no error";
  }
  {
    // The default server mode reports type 0x39, and ParseStream ends at its first error although
    // a good frame follows.
    MemoryStream stream(Hex("1A 39 " + kLong));
    Parser parser(stream, "mast");
    common::BoundedQueue<Message> frames(10);
    common::BoundedQueue<Error> errors(10);
    parser.ParseStream(frames, errors);
    auto err = errors.TryPop();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "parser error from mast: unknown message type: 0x39");
  }
}

TEST(ParserTest, ParseStreamGivesUpOnFullQueueWhenStopped) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 5; ++i) {
    auto f = Hex(kShort);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  MemoryStream stream(bytes);
  Parser parser(stream, "roof");
  common::BoundedQueue<Message> frames(2);
  common::BoundedQueue<Error> errors(1);
  std::stop_source stop;
  std::jthread reader([&] { parser.ParseStream(frames, errors, stop.get_token()); });
  while (frames.size() < 2) std::this_thread::yield();
  // Nothing takes frames out, so the reader, holding its third frame, can end only through this
  // stop. It watches this source's token, not the jthread's own, so the request must come before
  // the join.
  stop.request_stop();
  reader.join();  // returns although the queue stayed full
  EXPECT_EQ(frames.size(), 2u);
}

}  // namespace
}  // namespace corvane::beast
