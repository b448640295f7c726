/*
 * Encodes Beast messages by growing the caller's string to the worst case, writing through a raw
 * pointer, then trimming to the bytes written, so single bytes need no capacity check.
 */
#include "internal/output/beast_frames.h"

namespace corvane::output {
namespace {

constexpr char kEscape = 0x1A;

char* put(char* p, uint8_t b) {
  *p++ = static_cast<char>(b);
  if (b == 0x1A) *p++ = kEscape;
  return p;
}

}  // namespace

void AppendBeastFrame(std::string& out, const beast::Message& m) {
  const size_t at = out.size();
  out.resize(at + kMaxBeastFrame);
  char* const start = out.data() + at;
  char* p = start;
  *p++ = kEscape;
  p = put(p, m.Type);
  for (int shift = 40; shift >= 0; shift -= 8) p = put(p, static_cast<uint8_t>(m.Timestamp >> shift));
  p = put(p, m.Signal);
  for (uint8_t b : m.Data) p = put(p, b);
  out.resize(at + static_cast<size_t>(p - start));
}

void AppendBeastFrames(std::string& out, std::span<const beast::Message* const> frames) {
  // A sizing hint, not a limit: a 14-byte payload takes 1 + 1 + 6 + 1 + 14 = 23 bytes before
  // escaping.
  out.reserve(out.size() + frames.size() * 24);
  for (const beast::Message* m : frames) AppendBeastFrame(out, *m);
}

}  // namespace corvane::output
