// Writing JSON answers: status 200, "application/json", the body followed by
// a line feed; a body that cannot be produced (a NaN or infinite number) is
// sent empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/common/json_writer.h"
#include "internal/server/http.h"

namespace corvane::server {

template <typename Fill>
void writeJSON(Response& w, Fill&& fill) {
  w.status = 200;
  w.headers.Set("Content-Type", "application/json");
  w.body.clear();
  common::JsonWriter jw(w.body);
  fill(jw);
  if (jw.ok()) {
    w.body.push_back('\n');
  } else {
    w.body.clear();
  }
}

// Whole seconds since 1970-01-01 00:00:00 UTC.
inline int64_t unixNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace corvane::server
