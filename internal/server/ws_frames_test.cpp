// permessage-deflate bodies: whatever their size, and however many pieces
// they are compressed in, they inflate to the text as one stream, with no
// final block before its end.
#include "internal/server/ws_frames.h"

#include <zlib.h>

#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane::server {
namespace {

// What a receiver does (RFC 7692, 7.2.2): the empty block back on, then
// raw inflate.
std::optional<std::string> Inflate(std::string body) {
  body += std::string("\x00\x00\xff\xff", 4);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(body.data());
  z.avail_in = static_cast<uInt>(body.size());
  int rc = Z_OK;
  while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0)) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
  if (z.avail_in != 0) return std::nullopt;
  return out;
}

// JSON-like text that repeats itself over any distance, and random bytes
// that do not compress at all.
std::string Picture(size_t size) {
  std::string s;
  for (uint32_t n = 0; s.size() < size; ++n) {
    s += fmt::format(R"("{:06X}":{{"Latitude":{:.5f},"Altitude":{}}},)", 0x400000 + n % 5000, 51.0 + n * 1e-4,
                     30000 + n % 97 * 25);
  }
  s.resize(size);
  return s;
}
std::string Noise(size_t size) {
  std::mt19937 rng(7);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(DeflateTest, EveryBodyInflatesToItsText) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one byte", "x"},
      {"small", Picture(1000)},
      {"just under two pieces", Picture(2 * kDeflatePiece - 1)},
      {"two pieces", Picture(2 * kDeflatePiece)},
      {"two pieces and a byte", Picture(2 * kDeflatePiece + 1)},
      {"more pieces than threads", Picture(kDeflateThreads * kDeflatePiece * 5 / 2 + 17)},
      {"noise in pieces", Noise(3 * kDeflatePiece + 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = deflateMessage(c.text, 6);
    const std::optional<std::string> back = Inflate(body);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), c.text.size());
    EXPECT_TRUE(*back == c.text);
  }
}

// Pieces compressed on threads of their own join into one stream too.
TEST(DeflateTest, PiecesOnThreadsInflateToTheText) {
  for (const std::string& text :
       {Picture(3 * kDeflatePiece + 11), Noise(2 * kDeflatePiece + 3), Picture(4 * kDeflatePiece)}) {
    for (size_t threads : {2, 3, 4}) {
      SCOPED_TRACE(fmt::format("{} bytes on {} threads", text.size(), threads));
      const std::optional<std::string> back = Inflate(deflateMessage(text, 6, threads));
      ASSERT_TRUE(back);
      EXPECT_TRUE(*back == text);
    }
  }
}

// The last block of a piece ends at any bit of its byte, and may be stored
// rather than coded: every short text, at every level, inflates to itself.
TEST(DeflateTest, ShortTextsAtEveryLevel) {
  for (int level = 1; level <= 12; ++level) {
    for (size_t size = 0; size <= 300; size += 7) {
      for (const std::string& text : {Picture(size), Noise(size), std::string(size, 'a')}) {
        SCOPED_TRACE(fmt::format("level {}, {} bytes", level, text.size()));
        const std::optional<std::string> back = Inflate(deflateMessage(text, level));
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == text);
      }
    }
  }
}

// Each piece is primed with the window before it: a block repeated all
// through the text is sent once, not once per piece.
TEST(DeflateTest, PiecesLookBackIntoTheOneBefore) {
  const std::string block = Noise(20000);
  std::string text;
  while (text.size() < kDeflateThreads * kDeflatePiece) text += block;
  const std::string body = deflateMessage(text, 6);
  ASSERT_TRUE(Inflate(body) == text);
  // One stream over the whole text, for comparison.
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string whole(deflateBound(&z, text.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(text.data());
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(whole.data());
  z.avail_out = static_cast<uInt>(whole.size());
  ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  const size_t one_stream = whole.size() - z.avail_out;
  deflateEnd(&z);
  // Unprimed, each piece after the first would carry the whole block again.
  EXPECT_LT(body.size(), one_stream + block.size() / 2) << "a piece did not see the block before it";
}

}  // namespace
}  // namespace corvane::server
