/*
 * Guards one flag with a mutex and wakes the waiters after each change, so a thread in WaitFor
 * returns early once the flag is set.
 */
#include "drask/stop_event.h"

namespace drask::detail {

void StopEvent::Set() {
  {
    std::lock_guard<std::mutex> g(mu_);
    flag_ = true;
  }
  cv_.notify_all();
}

void StopEvent::Clear() {
  {
    std::lock_guard<std::mutex> g(mu_);
    flag_ = false;
  }
  cv_.notify_all();
}

bool StopEvent::IsSet() {
  std::lock_guard<std::mutex> g(mu_);
  return flag_;
}

bool StopEvent::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait_for(g, timeout, [this] { return flag_; });
  return flag_;
}

}  // namespace drask::detail
