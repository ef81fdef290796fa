// The flag that ends a download's reporters and transfer loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace drask::detail {

// Set while nothing runs; the reporters and the transfer loop wait on it. Any thread.
class StopEvent {
 public:
  void Set();
  void Clear();
  bool IsSet();
  // Waits up to `timeout` for the flag; returns whether it is set.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;  // a leaf: nothing is locked while it is held
  std::condition_variable cv_;
  bool flag_ = true;
};

}  // namespace drask::detail
