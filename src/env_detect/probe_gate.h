// The start-up probes: each runs as a job of the process's runner, and all of them are
// stopped together, either by the process's shutdown or by StopBackgroundJobs (a failed
// install removes the keys they write to, so none may run after that).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/jobs.h"
#include "logger/logger.h"

namespace env_detect {

// The names the probe jobs run under; StopBackgroundJobs waits for each of them.
inline constexpr const char* kProbeJobNames[] = {
    "probe opengl",      "probe warm-up",          "probe disc type", "probe dxdiag", "probe second graphics card",
    "probe opengl demo", "probe security software"};

// Asked by StopBackgroundJobs; never destroyed, so a probe still running at exit finds it.
inline const base::StopToken& ProbesStop() {
  static const auto* token = new base::StopToken();
  return *token;
}

// Whether a probe job should leave off: its own stop, or all probes stopped.
inline bool ProbeShouldStop(const base::StopToken& job) {
  return job.stop_requested() || ProbesStop().stop_requested();
}

// Sleeps up to `timeout` in short steps, returning early (true) when the probe should stop.
inline bool ProbeSleep(const base::StopToken& job, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ProbeShouldStop(job)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    job.WaitFor(std::min(left, std::chrono::milliseconds(50)));
  }
  return true;
}

// Starts `probe` as the job `name` unless the probes were stopped; false when it was not started.
template <typename Probe>
bool StartProbeJob(const char* name, Probe&& probe) {
  if (ProbesStop().stop_requested()) return false;
  if (base::JobRunner::Process().Start(name, std::forward<Probe>(probe))) return true;
  TLOG("probe not started, the process is stopping: {}", name);
  return false;
}

// One probe at a time behind a gate that, once stopped, refuses later ones. A mutex and a
// condition variable rather than a timed mutex, which thread checkers misread.
class ProbeGate {
 public:
  // Runs `probe` alone; false, without running it, once stopped.
  template <typename Probe>
  bool Run(Probe&& probe) {
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return !running_ || stopped_; });
      if (stopped_) return false;
      running_ = true;
    }
    struct Release {
      ProbeGate* gate;
      ~Release() {
        {
          std::lock_guard lock(gate->mutex_);
          gate->running_ = false;
        }
        gate->cv_.notify_all();
      }
    } release{this};
    probe();
    return true;
  }
  // Refuses later probes and waits up to `timeout` for a running one. False on time-out.
  bool Stop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
    return cv_.wait_for(lock, timeout, [this] { return !running_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool running_ = false;  // guarded by mutex_
  bool stopped_ = false;  // guarded by mutex_
};

}  // namespace env_detect
