/*
 * Reads the steady and system clocks through one helper, Since, which each function instantiates
 * with its own unit and clock.
 */
#include "base/clock.h"

#include <chrono>

namespace base {

namespace {

// The default origin is the clock's own epoch. duration_cast truncates, so 1,999 microseconds read
// as 1 ms.
template <typename Unit, typename Clock>
int64_t Since(typename Clock::time_point origin = {}) {
  return std::chrono::duration_cast<Unit>(Clock::now() - origin).count();
}

}  // namespace

int64_t SteadyMs() { return Since<std::chrono::milliseconds, std::chrono::steady_clock>(); }

int64_t WallMs() { return Since<std::chrono::milliseconds, std::chrono::system_clock>(); }

int64_t SteadyTicks100ns() {
  return Since<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>, std::chrono::steady_clock>();
}

uint32_t WallSeconds() { return static_cast<uint32_t>(Since<std::chrono::seconds, std::chrono::system_clock>()); }

}  // namespace base
