// Options of the source clients: the timing of connects and waits, where the
// progress lines go and how a client waits. The defaults are the production
// values; tests shorten or replace them.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "internal/common/time.h"

namespace corvane::client {

struct Timings {
  // One limit over name resolution and connect.
  common::Duration connectTimeout = std::chrono::seconds(10);
  // First wait after a failed connect; the wait returns to it after a connect.
  common::Duration reconnectDelay = std::chrono::seconds(5);
  // The wait doubles after a failed connect only while it is below this.
  common::Duration maxReconnect = std::chrono::seconds(60);
  // Pause after a connection that broke, before the next attempt.
  common::Duration brokenPause = std::chrono::seconds(1);
  // A connection that brings no byte for this long is closed and counts as
  // broken: a receiver that went quiet or a half-open connection. 0: never.
  common::Duration silenceTimeout = std::chrono::seconds(30);
};

// Writes one progress line (text ends with '\n').
using Console = std::function<void(std::string_view line)>;

// Sleeps for d unless the stop token is triggered first; false when stopped.
using WaitFunc = std::function<bool(common::Duration d, std::stop_token stop)>;

// Standard output, flushed per line.
Console StdoutConsole();
// An interruptible sleep on the steady clock.
WaitFunc InterruptibleSleep();

class FrameSink;
class RecordSink;

struct ClientOptions {
  Timings timings;
  Console console = StdoutConsole();
  WaitFunc wait = InterruptibleSleep();
  // Gets every merged frame as well, when set; it outlives the client.
  FrameSink* frames = nullptr;
  // Gets every merged frame with its record, when set; it outlives the client.
  RecordSink* records = nullptr;
};

}  // namespace corvane::client
