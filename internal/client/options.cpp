#include "internal/client/options.h"

#include <cstdio>

#include "internal/common/bounded_queue.h"

namespace corvane::client {

Console StdoutConsole() {
  return [](std::string_view line) {
    // One call per line, so lines of several clients never interleave.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

WaitFunc InterruptibleSleep() {
  return [](common::Duration d, std::stop_token stop) { return common::SleepFor(d, std::move(stop)); };
}

}  // namespace corvane::client
