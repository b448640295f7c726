// Log lines on standard error: "2006/01/02 15:04:05 message", local time,
// optionally with microseconds. Fatal lines end the program with status 1.
#pragma once

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace corvane::common::log {

void SetMicroseconds(bool on);
void Line(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
  std::exit(1);
}

}  // namespace corvane::common::log
