/*
 * Builds Beast frames for tests, turns hex text into bytes and appends one byte vector to another.
 */
#include "tests/support/beast_writer.h"

#include <stdexcept>

namespace corvane::testing {

std::vector<uint8_t> BeastFrame(uint8_t type, uint64_t timestamp, uint8_t signal, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out{0x1A, type};
  // The opening 0x1A and the type go in directly; any later 0x1A is doubled, so that it cannot be
  // taken for the start of a frame.
  auto put = [&](uint8_t b) {
    out.push_back(b);
    if (b == 0x1A) out.push_back(b);
  };
  // The low 48 bits, highest byte first.
  for (int shift = 40; shift >= 0; shift -= 8) put(static_cast<uint8_t>(timestamp >> shift));
  put(signal);
  for (uint8_t b : payload) put(b);
  return out;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  // Holds the first digit of a pair, or -1 between pairs.
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ') continue;
    else throw std::invalid_argument("bad hex");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace corvane::testing
