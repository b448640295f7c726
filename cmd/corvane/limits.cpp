#include "cmd/corvane/limits.h"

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

}  // namespace corvane::app
