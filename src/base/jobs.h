// Background work: every thread that outlives the call that started it runs as a named job
// of a JobRunner, which counts it, tells it when to stop and waits for it with a deadline.
// No thread of the program is detached; the process's runner is stopped once, before exit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline DeadlineIn(std::chrono::milliseconds from_now) { return std::chrono::steady_clock::now() + from_now; }

// What a job sees of a stop. Copies share one state; any thread.
class StopToken {
 public:
  StopToken();  // never stopped unless RequestStop is called on it or a copy
  bool stop_requested() const;
  // Sleeps up to `timeout`, waking at once when a stop is asked; true when one was.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  void RequestStop() const;

 private:
  friend class StopCallback;
  struct State;
  std::shared_ptr<State> state_;
};

// For a job blocked where WaitFor cannot wake it (a poll, a read): `wake` runs once a stop is
// asked, on the asking thread, or at once on this one when a stop was asked already. `wake`
// must be short and must not use the token. Made and destroyed on the job's thread; the
// destructor returns only once a `wake` in progress has ended.
class StopCallback {
 public:
  StopCallback(const StopToken& token, std::function<void()> wake);
  ~StopCallback();
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  std::shared_ptr<StopToken::State> state_;
  std::function<void()> wake_;
};

class JobRunner {
 public:
  using Job = std::function<void(const StopToken& stop)>;

  // The process's runner, stopped by the shutdown. Never destroyed, so that a job still running
  // when `main` returns never finds its runner gone; the jobs that ended are joined at exit.
  static JobRunner& Process();

  JobRunner();
  // Stops and joins every job, without a deadline.
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Any thread. Runs `job` on a thread of its own under `name` (used by Wait, the log and the
  // stragglers' list). False, and the job is not run, once a stop was asked.
  bool Start(std::string name, Job job);

  // Any thread. Jobs see stop_requested(); later Start calls are refused.
  void RequestStop();
  bool stop_requested() const;

  // Any thread but a job's own. Waits until `deadline` for every job named `name` (or every job
  // when `name` is empty) without asking them to stop. True when none is left.
  bool Wait(std::string_view name, Deadline deadline);

  // Any thread but a job's own. RequestStop, then waits until `deadline` for every job. Returns
  // the names of the jobs still running then (empty: all joined).
  std::vector<std::string> StopAll(Deadline deadline);

  // Names of the running jobs, in start order.
  std::vector<std::string> Running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace base
