// The local time zone of a test, set for a scope.
#pragma once

#include <time.h>

#include <cstdlib>
#include <string>

namespace corvane::common::testing {

// Sets TZ to `tz` and restores the earlier value (or its absence) when done.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace corvane::common::testing
