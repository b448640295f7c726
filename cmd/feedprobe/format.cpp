/*
 * Turns a message's type byte, its payload and a decoded aircraft record into short text. Both hex
 * forms build on AppendHex and so write the same uppercase pairs, one stopping after four bytes
 * and the other putting blanks between bytes. The aircraft form collects labelled items in a fixed
 * order and joins them at the end. Nothing is kept between calls.
 */
#include "cmd/feedprobe/format.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/beast/message.h"

namespace corvane::feedprobe {
namespace {
constexpr char kHex[] = "0123456789ABCDEF";

void AppendHex(std::string& out, uint8_t b) {
  // The high half goes first: 0xD6 gives index 13, 'D', then index 6, '6'.
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}
}  // namespace

std::string formatMessageType(uint8_t type) {
  switch (type) {
    case beast::kTypeModeAC: return "Mode A/C";
    case beast::kTypeModeSShort: return "Mode S";
    case beast::kTypeModeSLong: return "Mode S Long";
    case beast::kTypeStatus: return "Status";
    default: return fmt::format("Type {:02X}", type);
  }
}

std::string formatDataPreview(std::span<const uint8_t> data) {
  std::string out;
  for (size_t i = 0; i < data.size() && i < 4; ++i) AppendHex(out, data[i]);
  if (data.size() > 4) out += "...";
  return out;
}

std::string formatHexData(std::span<const uint8_t> data) {
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    // The blank goes before each byte but the first, so none trails.
    if (i > 0) out += ' ';
    AppendHex(out, data[i]);
  }
  return out;
}

}  // namespace corvane::feedprobe

#include <cmath>
#include <vector>

#include "internal/modes/aircraft.h"

namespace corvane::feedprobe {

std::string formatAircraftInfo(const modes::Aircraft& a) {
  std::vector<std::string> items;
  if (!a.Callsign.empty()) items.push_back("CS:" + a.Callsign);
  // NaN compares unequal to 0, so it counts as a position, as it should.
  if (a.Latitude != 0 || a.Longitude != 0) items.push_back(fmt::format("POS:{:.4f},{:.4f}", a.Latitude, a.Longitude));
  // Zero leaves a numeric item out, so a track of 0 prints no HDG.
  if (a.Altitude != 0) items.push_back(fmt::format("ALT:{}ft", a.Altitude));
  if (a.GroundSpeed != 0) items.push_back(fmt::format("SPD:{}kt", a.GroundSpeed));
  if (a.Track != 0) items.push_back(fmt::format("HDG:{}\u00b0", a.Track));
  if (a.VerticalRate != 0) items.push_back(fmt::format("VS:{}", a.VerticalRate));
  if (!a.Squawk.empty()) items.push_back("SQ:" + a.Squawk);
  if (!a.Emergency.empty() && a.Emergency != "None") items.push_back("EMG:" + a.Emergency);
  if (items.empty()) return "(no data decoded)";
  return fmt::format("{}", fmt::join(items, " "));
}

}  // namespace corvane::feedprobe
