/*
 * Compares, trims and splits text and converts addresses to and from hex. Trim and Split return
 * views into the caller's characters and copy nothing, so their results must not outlive that
 * text.
 */
#include "internal/common/strings.h"

#include <algorithm>

namespace corvane::common {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep, std::string_view trim) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t at = s.find(sep);
    out.push_back(Trim(s.substr(0, at), trim));
    // Tested after the push, so "a," ends with an empty piece.
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

size_t FormatICAOInto(char (&buf)[12], uint32_t icao, HexCase letters) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Widens past six digits only while higher bits remain: 0xABCD gives 00ABCD, 0x1234567 seven
  // digits. Eight is the limit, so the terminator still fits in buf.
  size_t n = 6;
  while (n < 8 && (icao >> (4 * n)) != 0) ++n;
  for (size_t i = 0; i < n; ++i) buf[i] = digits[(icao >> (4 * (n - 1 - i))) & 0xF];
  buf[n] = '\0';
  return n;
}

std::string FormatICAO(uint32_t icao, HexCase letters) {
  char buf[12];
  return std::string(buf, FormatICAOInto(buf, icao, letters));
}

std::optional<uint32_t> ParseICAO(std::string_view text) {
  // The form the README writes, as in /api/aircraft/0x4840D6.
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    const int d = HexDigitValue(c);
    if (d < 0) return std::nullopt;
    // v is at most 0xFFFFFF before the shift and so stays under 2^28, however long the text;
    // leading zeros add nothing.
    v = v << 4 | static_cast<uint64_t>(d);
    // Seven or eight significant digits are no address: 400, not 404.
    if (v > 0xFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace corvane::common
