// Builds Beast byte streams for tests: frames with escaping, and a small
// receiver that serves bytes to one client on 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::testing {

// One frame: 0x1A, type, 6 timestamp bytes, signal, payload, each 0x1A in the
// fields doubled.
std::vector<uint8_t> BeastFrame(uint8_t type, uint64_t timestamp, uint8_t signal, const std::vector<uint8_t>& payload);
// Bytes from hex text ("8D4840D6..."); blanks are ignored.
std::vector<uint8_t> FromHex(const std::string& hex);
void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes);

}  // namespace corvane::testing
