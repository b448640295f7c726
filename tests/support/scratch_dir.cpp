/*
 * Gives each test a numbered working directory and polls a server until it answers. The working
 * directory is shared by the whole process, so TearDown must restore what SetUp saved.
 */
#include "tests/support/scratch_dir.h"

#include <atomic>

#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/raw_http.h"

namespace corvane::testing {

bool Serving(uint16_t port) {
  return Eventually([&] {
    auto r = rawhttp::Get(port, "/api/stats");
    return r && r->status == 200;
  });
}

void InScratchDir::SetUp() {
  static std::atomic<int> counter{0};
  old_ = std::filesystem::current_path();
  dir_ = std::filesystem::path(TempPath(prefix_ + "-" + std::to_string(++counter)));
  std::filesystem::create_directories(dir_);
  std::filesystem::current_path(dir_);
}

void InScratchDir::TearDown() {
  // The path is empty when SetUp never got to save it.
  if (!old_.empty()) std::filesystem::current_path(old_);
}

}  // namespace corvane::testing
