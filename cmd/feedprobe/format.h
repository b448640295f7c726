// Text forms of feedprobe's columns.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvane::feedprobe {

// "Mode A/C", "Mode S", "Mode S Long", "Status" or "Type %02X".
std::string formatMessageType(uint8_t type);
// The first four bytes in hex, "..." when there are more.
std::string formatDataPreview(std::span<const uint8_t> data);
// Every byte in hex, blank-separated.
std::string formatHexData(std::span<const uint8_t> data);

}  // namespace corvane::feedprobe

namespace corvane::modes {
struct Aircraft;
}

namespace corvane::feedprobe {

// The decoded column: "CS:.. POS:.. ALT:..ft ..." or "(no data decoded)".
std::string formatAircraftInfo(const modes::Aircraft& a);

}  // namespace corvane::feedprobe
