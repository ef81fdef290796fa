// A probe that runs on a thread of its own until the process stops its probes before exit.
#pragma once

#include <chrono>
#include <mutex>

namespace env_detect {

class ProbeGate {
 public:
  // Runs `probe` while holding the gate; false, without running it, once stopped.
  template <typename Probe>
  bool Run(Probe&& probe) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    probe();
    return true;
  }
  // Waits up to `timeout` for a running probe and refuses later ones. False on time-out.
  bool Stop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock.try_lock_for(timeout)) return false;
    stopped_ = true;
    return true;
  }

 private:
  std::timed_mutex mutex_;
  bool stopped_ = false;  // guarded by mutex_
};

}  // namespace env_detect
