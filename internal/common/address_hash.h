// AddressHash: where a 24-bit aircraft address starts its probe in the flat
// tables keyed by address (the decoder's and the merger's).
//
// Fibonacci hashing: the product's high bits mix every bit of the address, so
// neighbouring addresses (one operator's fleet) do not cluster.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::common {

inline size_t AddressHash(uint32_t icao) { return static_cast<size_t>((uint64_t{icao} * 0x9E3779B97F4A7C15ULL) >> 32); }

}  // namespace corvane::common
