// What the run ends with: the error behind the exit code and "dt_error", the install's
// duration and the experiment the component list named. One record per process.
//
// Writers: boot (another installer runs, 101), the front-end base (no window, 106; the task
// did not stop in time, 103), and the install task (the experiment when it learns it; its
// error and duration when it ends). Any thread may read; each access takes the record's lock,
// which is a leaf: nothing else is locked while it is held.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "installer/config/install_error.h"

namespace installer {

class RunOutcome {
 public:
  // The process's record (never destroyed: a task thread past its deadline may still end).
  static RunOutcome& Instance();

  TaskError error() const;
  int32_t error_code() const;
  // 100-ns ticks from the task's start to its end (0 before it ended).
  int64_t elapsed_ticks() const;
  std::string exp_id() const;

  void SetError(const TaskError& error);
  // A task that ended well: only its duration.
  void SetElapsedTicks(int64_t elapsed_ticks);
  // The task's end: its error (none on success) and its duration together.
  void SetTaskEnd(const TaskError& error, int64_t elapsed_ticks);
  void SetExpId(const std::string& exp_id);
  // A task that outlived its deadline: an error of none or 102 becomes 103 (details kept).
  // The error then recorded, or nothing when another error stands.
  std::optional<TaskError> MarkExitTimeout();

  // Back to the start of a run (tests that run several in one process).
  void Reset();

 private:
  mutable std::mutex mutex_;
  TaskError error_;
  int64_t elapsed_ticks_ = 0;
  std::string exp_id_;
};

}  // namespace installer
