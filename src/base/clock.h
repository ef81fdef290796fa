// Clock readings as plain integers, for intervals, time stamps and wire fields.
#pragma once

#include <cstdint>

namespace base {

// Milliseconds of the monotonic clock (intervals only; its origin is unspecified).
int64_t SteadyMs();
// Milliseconds since the Unix epoch.
int64_t WallMs();
// The monotonic clock in 100 ns ticks (the resolution of the engine's speed samples).
int64_t SteadyTicks100ns();
// Whole seconds since the Unix epoch.
uint32_t WallSeconds();

}  // namespace base
