// The settable clock and start time of the server's tests.
#pragma once

#include "internal/common/test_clock.h"

namespace corvane::server::test_support {

using common::testing::FakeClock;
using common::testing::T0;

}  // namespace corvane::server::test_support
