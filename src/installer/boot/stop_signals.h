// SIGTERM, SIGINT and SIGHUP end a run in order: they are blocked in every thread from the
// start of `main`, and one job takes them with sigtimedwait, so no work runs in a handler.
#pragma once

#include <functional>

namespace installer::boot {

// Blocks the stop signals in the calling thread; called by `main` before any thread starts,
// so every later thread inherits the mask. Children get an empty mask from platform::Launch.
void BlockStopSignals();
// Starts the job "signal watcher" that calls `on_signal` with each stop signal taken (on the
// job's thread). False when the process's runner is already stopping.
bool WatchStopSignals(std::function<void(int signal)> on_signal);

}  // namespace installer::boot
