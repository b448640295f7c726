// CPU time of the process's threads by kind, read from /proc, for the
// stats of the readsb tools. Threads tell their kind by their name.
#pragma once

#include <cstdint>

namespace corvane::common {

// Names of the receiver clients' threads (at most 15 characters).
inline constexpr char kReaderThreadName[] = "cv-reader";
inline constexpr char kDecoderThreadName[] = "cv-decoder";

// Names the calling thread.
void NameThisThread(const char* name);

// Milliseconds of CPU (user and system) since the process started.
struct ThreadCpu {
  uint64_t reading = 0;   // threads named kReaderThreadName, while they live
  uint64_t decoding = 0;  // threads named kDecoderThreadName, while they live
  uint64_t other = 0;     // the rest of the process, ended threads included
};
// Zero when /proc cannot be read.
ThreadCpu ReadThreadCpu();

}  // namespace corvane::common
