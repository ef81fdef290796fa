// The engine's log lines, through the verbose callback.
#pragma once

#include "drask/drask.h"

namespace drask::detail {

// printf-style message to the verbose callback (any thread; nothing when there is none).
void Print(const Options& options, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace drask::detail
