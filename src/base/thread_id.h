// The kernel's id of the calling thread (what ps -L and /proc/<pid>/task show).
#pragma once

#include <cstdint>

namespace base {

// A plain gettid system call: async-signal-safe, usable from crash handlers.
uint64_t CurrentThreadId();

}  // namespace base
