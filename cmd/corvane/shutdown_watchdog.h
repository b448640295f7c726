// Ends the process if the orderly shutdown has not finished by a deadline:
// the promise is a bounded shutdown, whatever a step waits on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/common/log.h"

namespace corvane::app {

class ShutdownWatchdog {
 public:
  explicit ShutdownWatchdog(std::chrono::steady_clock::time_point deadline)
      : thread_([this, deadline](std::stop_token stop) {
          std::unique_lock lock(mu_);
          if (cv_.wait_until(lock, stop, deadline, [] { return false; }) || stop.stop_requested()) return;
          common::log::Printf("Shutdown did not finish in time; exiting now");
          std::fflush(stdout);
          std::fflush(stderr);
          std::_Exit(1);
        }) {}
  // Dismissed: the shutdown finished.
  ~ShutdownWatchdog() = default;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace corvane::app
