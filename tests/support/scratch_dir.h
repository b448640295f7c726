// Process tests that start corvane: each test in an empty working directory
// of its own (corvane looks for its files there), and the wait until its web
// server answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace corvane::testing {

// True once the web server on 127.0.0.1:port answers /api/stats (bounded).
bool Serving(uint16_t port);

// Changes into a fresh directory named after `prefix` for each test, and
// back after it.
class InScratchDir : public ::testing::Test {
 protected:
  explicit InScratchDir(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path old_, dir_;

 private:
  std::string prefix_;
};

}  // namespace corvane::testing
