#include "cmd/corvane/limits.h"

#include <malloc.h>
#include <sys/resource.h>

namespace corvane::app {

DescriptorLimit RaiseDescriptorLimit() {
  DescriptorLimit out;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return out;
  out.before = out.now = lim.rlim_cur;
  if (lim.rlim_cur >= lim.rlim_max) return out;
  rlimit want = lim;
  want.rlim_cur = lim.rlim_max;
  // A service filter may refuse the call; the limit found then stands.
  if (::setrlimit(RLIMIT_NOFILE, &want) == 0) {
    out.now = want.rlim_cur;
    out.raised = true;
  }
  return out;
}

void LimitAllocatorSlack() {
  // glibc gives each thread that meets a locked arena one of its own, up to
  // eight per core, and each keeps what its threads freed: at 3,000 aircraft
  // that was a sixth of the process. Two arenas cost the ingest little: most
  // small blocks come from the per-thread caches, which take no lock.
  mallopt(M_ARENA_MAX, 2);
  // A fixed threshold: glibc would otherwise raise it to the size of each
  // large block freed, so every second's texts (megabytes at thousands of
  // aircraft) would stay in the arenas as holes.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace corvane::app
