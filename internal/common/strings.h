// Small text helpers shared by the configuration, the HTTP and WebSocket
// code and the outputs: ASCII letter case, splitting lists, and the ICAO
// address as hex text. ASCII only on purpose: header names, JSON keys and
// hex digits are ASCII, and a locale must not change what matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

inline constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal when the ASCII letters are folded to one case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// `s` without the characters of `chars` at either end.
std::string_view Trim(std::string_view s, std::string_view chars);

// HTTP's optional white space around list items and parameters.
inline constexpr std::string_view kOWS = " \t";
inline std::string_view TrimOWS(std::string_view s) { return Trim(s, kOWS); }

// The pieces of `s` between the separators, each trimmed of the characters
// of `trim`; "" gives one empty piece, "a,,b" an empty one in the middle.
std::vector<std::string_view> Split(std::string_view s, char sep, std::string_view trim = {});

// The value of one hex digit of either case, or -1.
inline constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An ICAO address as at least six hex digits (00ABCD), as "%06X" writes it,
// into `buf`; returns the length. Lower case where readsb's forms want it.
enum class HexCase { kUpper, kLower };
size_t FormatICAOInto(char (&buf)[12], uint32_t icao, HexCase letters = HexCase::kUpper);
std::string FormatICAO(uint32_t icao, HexCase letters = HexCase::kUpper);

// An ICAO address from text: one or more hex digits (either case, leading
// zeros allowed, an optional "0x" in front) of a value that fits the 24 bits
// of an address; nothing otherwise.
std::optional<uint32_t> ParseICAO(std::string_view text);

}  // namespace corvane::common
