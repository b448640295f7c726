/*
 * One mutex guards the descriptor number, where -1 means none is held, so both calls may come from
 * different threads and be repeated.
 */
#include "internal/common/fd_reserve.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace corvane::common::fdreserve {
namespace {

std::mutex mu;
int held = -1;

}  // namespace

bool Hold() {
  std::lock_guard lock(mu);
  if (held >= 0) return true;
  held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return held >= 0;
}

bool Release() {
  std::lock_guard lock(mu);
  if (held < 0) return false;
  ::close(held);
  held = -1;
  return true;
}

}  // namespace corvane::common::fdreserve
