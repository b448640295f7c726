// Helpers shared by the merger's tests: the settable clock and reference times.
#pragma once

// Cases name only the fields they set, with designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "tests/support/test_clock.h"

namespace corvane::merger::testing {

using common::testing::At;
using common::testing::FakeClock;
using common::testing::T0;

}  // namespace corvane::merger::testing
