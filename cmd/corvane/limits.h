// The process's descriptor limit, raised at start: each web client,
// WebSocket client, receiver and output client holds one, and 1024 is soon
// taken.
#pragma once

#include <cstdint>

namespace corvane::app {

struct DescriptorLimit {
  uint64_t before = 0;  // the soft limit found
  uint64_t now = 0;     // the soft limit in force
  bool raised = false;
};

// Raises the soft RLIMIT_NOFILE to the hard one (where the system lets it).
DescriptorLimit RaiseDescriptorLimit();

// Holds the allocator to few arenas and gives large blocks straight back to
// the system, so that the memory of what each second builds and frees is
// reused instead of kept per thread.
void LimitAllocatorSlack();

}  // namespace corvane::app
