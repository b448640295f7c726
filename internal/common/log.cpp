/*
 * Sends log lines to standard error through one logger, built on first use and shared by the
 * process. Line hands it the text, and SetMicroseconds swaps the pattern for the lines that
 * follow.
 */
#include "internal/common/log.h"

#include <memory>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace corvane::common::log {
namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";
constexpr const char* kPatternMicros = "%Y/%m/%d %H:%M:%S.%f %v";

spdlog::logger& Logger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("corvane", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern(kPattern, spdlog::pattern_time_type::local);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

}  // namespace

void SetMicroseconds(bool on) {
  Logger().set_pattern(on ? kPatternMicros : kPattern, spdlog::pattern_time_type::local);
}

void Line(std::string_view text) {
  // One line per call, as a line-oriented logger would write it.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // A plain message, not a format string: braces in the text print as they are.
  Logger().info(text);
}

}  // namespace corvane::common::log
